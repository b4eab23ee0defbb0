-- Benchmark data set, loaded after db/schema.sql: CALL bench_seed(n) fills
-- the empty tables with n exhibition packages; CALL bench_reset(n) removes
-- what benchmark runs added since and brings back the packages they removed,
-- so a seeded database can be reused. bench/run seeds with the summary
-- triggers dropped and then applies db/migrations/002_summaries.sql, which
-- recreates them and fills the summaries, as for any existing database.
--
-- Rows are generated in bulk from MariaDB's sequence engine (seq_1_to_N),
-- in chunks so that no single transaction grows too large. Every identifier
-- is a formula of its row number; bench/workload.cpp repeats the formulas to
-- name rows in requests. Row ids equal the row numbers.
--
--   package s = 1..n       is_show 3 when s % 3 = 0 (linked), 1 when s % 3 = 1,
--                          2 otherwise; removed when s % 300 = 50 (status 2);
--                          artist (s - 1) % (n / 10) + 1; created a minute apart
--   artwork r = 1..5n      package (r - 1) / 5 + 1, rulers 1, 2, 2, 2, 3
--   link m = 1..n/3        package 3m, application (m - 1) / 3 + 1
--   application j          three consecutive links; status 2 when j is even
--   sale addresses         5 regions under parent "0", 20 cities under each

-- One row per seeded database: its size, the fingerprint of the files that
-- made it, and the state of its summaries: 'migrated' as the migration
-- left them (one slot per key), 'current' kept by the triggers through
-- writes since (which spread over the slots), 'stale' while writes may go by
-- without the triggers (bench/run applies the migration again before using
-- the database).
CREATE TABLE IF NOT EXISTS bench_meta (
  packages    BIGINT NOT NULL,
  fingerprint VARCHAR(64) NOT NULL,
  summaries   VARCHAR(16) NOT NULL DEFAULT 'migrated'
) ENGINE=InnoDB;

DROP PROCEDURE IF EXISTS bench_seed;
DROP PROCEDURE IF EXISTS bench_reset;

DELIMITER //

CREATE PROCEDURE bench_seed(IN n BIGINT)
BEGIN
  DECLARE artists BIGINT DEFAULT GREATEST(n DIV 10, 1);
  DECLARE links BIGINT DEFAULT n DIV 3;
  DECLARE applications BIGINT DEFAULT (n DIV 3 + 2) DIV 3;
  DECLARE chunk BIGINT DEFAULT 50000;
  DECLARE lo BIGINT DEFAULT 1;

  SET SESSION unique_checks = 0;

  SET lo = 1;
  WHILE lo <= n DO
    INSERT INTO art_show (id, created_at, updated_at, deleted_at, show_uid, show_seq, show_name, artist_name,
                          artist_uid, artwork_num, ruler, price, reward, create_time, operator, is_show)
    SELECT q.seq,
           TIMESTAMP'2024-01-01 00:00:00' + INTERVAL q.seq MINUTE,
           TIMESTAMP'2024-01-01 00:00:00' + INTERVAL q.seq MINUTE,
           IF(q.seq % 300 = 50, TIMESTAMP'2025-12-01 00:00:00', NULL),
           CONCAT('5b000000-0000-4000-8000-', LPAD(q.seq, 12, '0')),
           CONCAT('AS24', LPAD(q.seq, 7, '0')),
           CONCAT('Package ', q.seq),
           CONCAT('Artist ', (q.seq - 1) % artists + 1),
           CONCAT('5a000000-0000-4000-8000-', LPAD((q.seq - 1) % artists + 1, 12, '0')),
           5, 10, 10000 + (q.seq % 50) * 1000, 0,
           DATE_FORMAT(TIMESTAMP'2024-01-01 00:00:00' + INTERVAL q.seq MINUTE, '%Y-%m-%d %H:%i:%s'),
           'bench',
           CASE q.seq % 3 WHEN 0 THEN 3 WHEN 1 THEN 1 ELSE 2 END
    FROM seq_1_to_1000000000 AS q
    WHERE q.seq BETWEEN lo AND LEAST(lo + chunk - 1, n);
    SET lo = lo + chunk;
  END WHILE;

  SET lo = 1;
  WHILE lo <= 5 * n DO
    INSERT INTO artwork_price (id, created_at, updated_at, deleted_at, artwork_price_uid, show_uid, artwork_uid,
                               tfnum, artwork_name, artist_name, small_pic, price, ruler_price, length, width,
                               ruler, artwork_price, market_price, copyright_price, artist_price, float_price,
                               reward, sale_address)
    SELECT w.r, w.at, w.at, NULL,
           CONCAT('5c000000-0000-4000-8000-', LPAD(w.r, 12, '0')),
           CONCAT('5b000000-0000-4000-8000-', LPAD(w.s, 12, '0')),
           CONCAT('5d000000-0000-4000-8000-', LPAD(w.r, 12, '0')),
           CONCAT('TF', LPAD(w.r, 9, '0')),
           CONCAT('Artwork ', w.r),
           CONCAT('Artist ', (w.s - 1) % artists + 1),
           CONCAT('https://img.example/', w.r, '.jpg'),
           w.ruler * w.ruler_price, w.ruler_price, 50 + w.r % 50, 40 + w.r % 30, w.ruler,
           FLOOR(w.ruler * w.ruler_price * 0.95), w.ruler * w.ruler_price - FLOOR(w.ruler * w.ruler_price * 0.95),
           0, 0, 0, '', ''
    FROM (SELECT q.seq AS r, (q.seq - 1) DIV 5 + 1 AS s,
                 ELT((q.seq - 1) % 5 + 1, 1, 2, 2, 2, 3) AS ruler,
                 (10000 + (((q.seq - 1) DIV 5 + 1) % 50) * 1000) DIV 10 AS ruler_price,
                 TIMESTAMP'2024-01-01 00:00:00' + INTERVAL ((q.seq - 1) DIV 5 + 1) MINUTE AS at
          FROM seq_1_to_1000000000 AS q
          WHERE q.seq BETWEEN lo AND LEAST(lo + chunk - 1, 5 * n)) AS w;
    SET lo = lo + chunk;
  END WHILE;

  SET lo = 1;
  WHILE lo <= applications DO
    INSERT INTO show_apply (id, created_at, updated_at, deleted_at, apply_uid, apply_seq, applicant, applicant_id,
                            num, apply_time, status, remark)
    SELECT q.seq,
           TIMESTAMP'2024-02-01 00:00:00' + INTERVAL q.seq MINUTE,
           TIMESTAMP'2024-02-01 00:00:00' + INTERVAL q.seq MINUTE,
           NULL,
           CONCAT('5e000000-0000-4000-8000-', LPAD(q.seq, 12, '0')),
           CONCAT('ASA', DATE_FORMAT(TIMESTAMP'2024-02-01 00:00:00' + INTERVAL q.seq MINUTE, '%Y%m%d%H%i%s')),
           CONCAT('Applicant ', q.seq % 100),
           CONCAT('applicant-', q.seq % 100),
           LEAST(3, links - 3 * (q.seq - 1)),
           DATE_FORMAT(TIMESTAMP'2024-02-01 00:00:00' + INTERVAL q.seq MINUTE, '%Y-%m-%d %H:%i:%s'),
           IF(q.seq % 2 = 0, 2, 1),
           ''
    FROM seq_1_to_1000000000 AS q
    WHERE q.seq BETWEEN lo AND LEAST(lo + chunk - 1, applications);
    SET lo = lo + chunk;
  END WHILE;

  SET lo = 1;
  WHILE lo <= links DO
    INSERT INTO show_rel (id, created_at, updated_at, deleted_at, show_rel_uid, show_uid, apply_uid, `index`,
                          address, show_time)
    SELECT q.seq,
           TIMESTAMP'2024-02-01 00:00:00' + INTERVAL ((q.seq - 1) DIV 3 + 1) MINUTE,
           TIMESTAMP'2024-02-01 00:00:00' + INTERVAL ((q.seq - 1) DIV 3 + 1) MINUTE,
           NULL,
           CONCAT('5f000000-0000-4000-8000-', LPAD(q.seq, 12, '0')),
           CONCAT('5b000000-0000-4000-8000-', LPAD(3 * q.seq, 12, '0')),
           CONCAT('5e000000-0000-4000-8000-', LPAD((q.seq - 1) DIV 3 + 1, 12, '0')),
           (q.seq - 1) % 3,
           CONCAT('Hall ', q.seq % 20, ', City ', q.seq % 7),
           DATE_FORMAT(TIMESTAMP'2024-03-01 00:00:00' + INTERVAL q.seq HOUR, '%Y-%m-%d %H:%i:%s')
    FROM seq_1_to_1000000000 AS q
    WHERE q.seq BETWEEN lo AND LEAST(lo + chunk - 1, links);
    SET lo = lo + chunk;
  END WHILE;

  INSERT INTO sale_address (id, created_at, updated_at, deleted_at, address, parent_name, level, store_id)
  SELECT q.seq, TIMESTAMP'2024-01-01 00:00:00', TIMESTAMP'2024-01-01 00:00:00', NULL,
         CONCAT('Region ', q.seq), '0', 1, CONCAT('store-', q.seq)
  FROM seq_1_to_5 AS q;
  INSERT INTO sale_address (id, created_at, updated_at, deleted_at, address, parent_name, level, store_id)
  SELECT 5 + q.seq, TIMESTAMP'2024-01-01 00:00:00', TIMESTAMP'2024-01-01 00:00:00', NULL,
         CONCAT('City ', q.seq), CONCAT('Region ', (q.seq - 1) % 5 + 1), 2, CONCAT('store-', 5 + q.seq)
  FROM seq_1_to_100 AS q;

  SET SESSION unique_checks = 1;
  ANALYZE TABLE art_show, artwork_price, show_apply, show_rel, sale_address;
END //

-- Removes the rows that benchmark runs created (ids above the seeded ones)
-- and brings back the packages and artworks that DelShow removed (it only
-- sets deleted_at; seeded rows are live except packages s % 300 = 50). The
-- updates of a run keep every package's price, status and links (they send
-- the values the rows hold), so after this every run starts from the same
-- data as far as the benchmarked statements can tell. With the summary
-- triggers in place the summaries follow these changes as they follow any.
CREATE PROCEDURE bench_reset(IN n BIGINT)
BEGIN
  DECLARE links BIGINT DEFAULT n DIV 3;
  DECLARE applications BIGINT DEFAULT (n DIV 3 + 2) DIV 3;
  DELETE FROM art_show WHERE id > n;
  DELETE FROM artwork_price WHERE id > 5 * n;
  DELETE FROM show_rel WHERE id > links;
  DELETE FROM show_apply WHERE id > applications;
  UPDATE art_show SET deleted_at = NULL WHERE deleted_at IS NOT NULL AND id % 300 <> 50;
  UPDATE artwork_price SET deleted_at = NULL WHERE deleted_at IS NOT NULL;
END //

DELIMITER ;
