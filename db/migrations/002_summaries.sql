-- The summary tables, their triggers and procedures, filled from the rows.
-- Idempotent: run it again at any time; it recomputes every summary.
--
-- Writers wait while the summaries are filled (the rows are share-locked for
-- that step only; readers go on reading the summaries as they were); every
-- write after it is counted by the triggers.

-- Every step that must wait for a lock gives up after 10 s rather than the
-- server's default of a day, during which the service's statements on the
-- same tables would queue behind it. Safe to run again once the holder is
-- done.
SET SESSION lock_wait_timeout = 10, innodb_lock_wait_timeout = 10;

-- BEGIN summaries
-- Summaries of the rows, kept by the triggers below in the same transaction
-- as every row change, whoever makes it (this service, another program, a
-- SQL console), so that the listings' counters and unfiltered totals cost a
-- few rows, not the table.
--
-- The totals are split into slots: a writer adds its changes to the slot of
-- its connection, so writers on different connections do not wait on the
-- same summary row; a reader sums the slots. The slot is
--   CONNECTION_ID() % (1024 DIV inc) * inc + (offset - 1) % inc
-- with inc and offset the server's auto_increment_increment and _offset:
-- on one server (1 and 1) CONNECTION_ID() % 1024; on a Galera cluster,
-- which gives each node an offset of its own and the cluster's size as the
-- increment, the nodes write disjoint slots, so that writers on different
-- nodes never change one row (a conflict found only at commit there). Distinct
-- counts are kept as reference counts per key: a key that reaches 1 adds 1
-- to its slot, one that falls to 0 takes 1 away. Writers of one artist
-- take the artist's row in summary_artist_lock before any of its
-- reference counts, so that they wait for each other instead of taking
-- those counts in opposite orders.
--
-- Locks are taken in one order: the art_show rows of a show_uid, then its
-- show_uid_summary row, then the artist's lock and reference counts, then
-- the slots. (An artwork change takes the package rows after the UID's
-- row, and only when the UID's first artwork comes or its last one goes;
-- writers of this service hold the package row by then.) The triggers of
-- links and artworks take the package rows in share mode: enough to keep
-- their writers still, and, unlike FOR UPDATE, allowed while the statement
-- that fired them reads art_show (INSERT ... SELECT ... FROM art_show, or
-- an UPDATE of links joined to their packages).
-- Rows without a status are summed under status -32768 (is_show is a
-- TINYINT, so no status asked for can name them).

-- Per show_uid: the link rows (all, and live ones) and the artwork_price
-- rows (removed ones included) that a package with that UID joins.
CREATE TABLE IF NOT EXISTS show_uid_summary (
  show_uid   VARCHAR(256) NOT NULL,
  links      BIGINT NOT NULL DEFAULT 0,
  live_links BIGINT NOT NULL DEFAULT 0,
  prices     BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (show_uid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Per status and slot, over art_show rows:
--   packages      rows, removed ones included (ShowList's total)
--   live          live rows (PackageNum, TotalNum)
--   rel_rows      live rows times max(1, live links) (ShowListWithRel's total)
--   apply_rows    rows times max(1, links) (ShowListWithApply's total)
--   artist_names  distinct artist names of live rows (ArtistNum)
CREATE TABLE IF NOT EXISTS art_show_summary (
  status       SMALLINT NOT NULL,
  slot         SMALLINT NOT NULL,
  packages     BIGINT NOT NULL DEFAULT 0,
  live         BIGINT NOT NULL DEFAULT 0,
  rel_rows     BIGINT NOT NULL DEFAULT 0,
  apply_rows   BIGINT NOT NULL DEFAULT 0,
  artist_names BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (status, slot)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Live packages per status and artist name.
CREATE TABLE IF NOT EXISTS art_show_artist_names (
  status      SMALLINT NOT NULL,
  artist_name VARCHAR(256) NOT NULL,
  packages    BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (status, artist_name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Live packages that have artwork_price rows, per artist UID, in status
-- group 1 (statuses 1 and 2: NotShowNum) or 3 (status 3: ShowHisNum).
CREATE TABLE IF NOT EXISTS art_show_priced_artists (
  status_group TINYINT NOT NULL,
  artist_uid   VARCHAR(256) NOT NULL,
  packages     BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (status_group, artist_uid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- One row per artist name (kind 1) and artist UID (kind 2) whose reference
-- counts changed; locked before them. Taking it writes it (`writes` counts
-- up): a Galera cluster certifies only rows written, and a row merely locked
-- on one node would hold back the replicated writes of another node to it
-- until the lock wait times out.
CREATE TABLE IF NOT EXISTS summary_artist_lock (
  kind   TINYINT NOT NULL,
  artist VARCHAR(256) NOT NULL,
  writes BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (kind, artist)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
ALTER TABLE summary_artist_lock ADD COLUMN IF NOT EXISTS writes BIGINT NOT NULL DEFAULT 0;

-- Distinct artist UIDs of art_show_priced_artists per group and slot.
CREATE TABLE IF NOT EXISTS art_show_priced_summary (
  status_group TINYINT NOT NULL,
  slot         SMALLINT NOT NULL,
  artists      BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (status_group, slot)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Live applications per status and slot (ApplyList's total).
CREATE TABLE IF NOT EXISTS show_apply_summary (
  status BIGINT NOT NULL,
  slot   SMALLINT NOT NULL,
  live   BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (status, slot)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

DELIMITER //

-- The triggers do their common work in their own bodies or in one call:
-- a CALL from a trigger costs several times a statement, so procedures
-- calling procedures are kept to the rare changes (a distinct count that
-- moves, a link beyond the first).

-- One priced live package more (+1) or less (-1) under an artist UID.
CREATE OR REPLACE PROCEDURE summary_count_priced_artist(
    p_group TINYINT, p_artist_uid VARCHAR(256) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci, p_sign INT)
BEGIN
  DECLARE writer_slot SMALLINT DEFAULT
    CONNECTION_ID() % (1024 DIV @@auto_increment_increment) * @@auto_increment_increment
    + (@@auto_increment_offset - 1) % @@auto_increment_increment;
  IF p_artist_uid IS NOT NULL AND p_group IS NOT NULL THEN
    INSERT INTO summary_artist_lock (kind, artist) VALUES (2, p_artist_uid)
    ON DUPLICATE KEY UPDATE writes = writes + 1;
    SET @summary_before = 0;
    INSERT INTO art_show_priced_artists (status_group, artist_uid, packages) VALUES (p_group, p_artist_uid, p_sign)
    ON DUPLICATE KEY UPDATE packages = (@summary_before := packages) + VALUES(packages);
    IF (p_sign > 0 AND @summary_before = 0) OR (p_sign < 0 AND @summary_before = 1) THEN
      INSERT INTO art_show_priced_summary (status_group, slot, artists) VALUES (p_group, writer_slot, p_sign)
      ON DUPLICATE KEY UPDATE artists = artists + VALUES(artists);
    END IF;
  END IF;
END//

-- The status group of the priced-artist counts: 1 for statuses 1 and 2, 3
-- for status 3, none for the others.
CREATE OR REPLACE FUNCTION summary_status_group(p_status TINYINT) RETURNS TINYINT DETERMINISTIC
  RETURN CASE WHEN p_status IN (1, 2) THEN 1 WHEN p_status = 3 THEN 3 ELSE NULL END//

-- Adds (+1) or takes away (-1) what one art_show row contributes: its
-- UID's counts are read by an upsert that keeps them (it locks the row and
-- leaves the values in session variables: one statement for a write and a
-- read), then the artist's lock and name count, then the slot.
CREATE OR REPLACE PROCEDURE summary_count_show(
    p_sign INT, p_show_uid VARCHAR(256) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci, p_status TINYINT,
    p_live BOOLEAN, p_artist_name VARCHAR(256) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    p_artist_uid VARCHAR(256) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
BEGIN
  DECLARE st SMALLINT DEFAULT IFNULL(p_status, -32768);
  DECLARE writer_slot SMALLINT DEFAULT
    CONNECTION_ID() % (1024 DIV @@auto_increment_increment) * @@auto_increment_increment
    + (@@auto_increment_offset - 1) % @@auto_increment_increment;
  DECLARE name_delta BIGINT DEFAULT 0;
  SET @summary_links = 0, @summary_live_links = 0, @summary_prices = 0;
  IF p_show_uid IS NOT NULL THEN
    INSERT INTO show_uid_summary (show_uid) VALUES (p_show_uid)
    ON DUPLICATE KEY UPDATE links = (@summary_links := links), live_links = (@summary_live_links := live_links),
                            prices = (@summary_prices := prices);
  END IF;
  IF p_live AND p_artist_name IS NOT NULL THEN
    INSERT INTO summary_artist_lock (kind, artist) VALUES (1, p_artist_name)
    ON DUPLICATE KEY UPDATE writes = writes + 1;
    SET @summary_before = 0;
    INSERT INTO art_show_artist_names (status, artist_name, packages) VALUES (st, p_artist_name, p_sign)
    ON DUPLICATE KEY UPDATE packages = (@summary_before := packages) + VALUES(packages);
    IF p_sign > 0 AND @summary_before = 0 THEN
      SET name_delta = 1;
    ELSEIF p_sign < 0 AND @summary_before = 1 THEN
      SET name_delta = -1;
    END IF;
  END IF;
  IF p_live AND @summary_prices > 0 AND summary_status_group(p_status) IS NOT NULL THEN
    CALL summary_count_priced_artist(summary_status_group(p_status), p_artist_uid, p_sign);
  END IF;
  INSERT INTO art_show_summary (status, slot, packages, live, rel_rows, apply_rows, artist_names)
  VALUES (st, writer_slot, p_sign, IF(p_live, p_sign, 0),
          IF(p_live, p_sign * GREATEST(1, @summary_live_links), 0), p_sign * GREATEST(1, @summary_links), name_delta)
  ON DUPLICATE KEY UPDATE packages = packages + VALUES(packages), live = live + VALUES(live),
                          rel_rows = rel_rows + VALUES(rel_rows), apply_rows = apply_rows + VALUES(apply_rows),
                          artist_names = artist_names + VALUES(artist_names);
END//

-- One art_show row whose UID and artist stay while its status or liveness
-- changes (a status move, a removal, an un-deleting): the same as taking the
-- old row away and adding the new one, with the UID read and the artist's
-- locks taken once, and reference counts touched only where they move.
CREATE OR REPLACE PROCEDURE summary_change_show(
    p_show_uid VARCHAR(256) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    p_artist_name VARCHAR(256) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    p_artist_uid VARCHAR(256) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    p_old_status TINYINT, p_old_live BOOLEAN, p_new_status TINYINT, p_new_live BOOLEAN)
BEGIN
  DECLARE st_old SMALLINT DEFAULT IFNULL(p_old_status, -32768);
  DECLARE writer_slot SMALLINT DEFAULT
    CONNECTION_ID() % (1024 DIV @@auto_increment_increment) * @@auto_increment_increment
    + (@@auto_increment_offset - 1) % @@auto_increment_increment;
  DECLARE st_new SMALLINT DEFAULT IFNULL(p_new_status, -32768);
  DECLARE names_old BIGINT DEFAULT 0;
  DECLARE names_new BIGINT DEFAULT 0;
  DECLARE rel_share BIGINT;    -- the package's share of rel_rows and apply_rows
  DECLARE apply_share BIGINT;
  -- summary_status_group written out: a function call costs a statement.
  DECLARE group_old TINYINT DEFAULT CASE WHEN NOT p_old_live THEN NULL WHEN p_old_status IN (1, 2) THEN 1
                                         WHEN p_old_status = 3 THEN 3 END;
  DECLARE group_new TINYINT DEFAULT CASE WHEN NOT p_new_live THEN NULL WHEN p_new_status IN (1, 2) THEN 1
                                         WHEN p_new_status = 3 THEN 3 END;
  SET @summary_links = 0, @summary_live_links = 0, @summary_prices = 0;
  IF p_show_uid IS NOT NULL THEN
    INSERT INTO show_uid_summary (show_uid) VALUES (p_show_uid)
    ON DUPLICATE KEY UPDATE links = (@summary_links := links), live_links = (@summary_live_links := live_links),
                            prices = (@summary_prices := prices);
  END IF;
  IF p_artist_name IS NOT NULL AND (p_old_live OR p_new_live) THEN
    INSERT INTO summary_artist_lock (kind, artist) VALUES (1, p_artist_name)
    ON DUPLICATE KEY UPDATE writes = writes + 1;
    SET @summary_before_old = 0, @summary_before_new = 0;
    IF p_old_live AND p_new_live THEN
      -- Both counts in one statement (the artist's lock orders them).
      INSERT INTO art_show_artist_names (status, artist_name, packages)
      VALUES (st_old, p_artist_name, -1), (st_new, p_artist_name, 1)
      ON DUPLICATE KEY UPDATE packages = IF(VALUES(packages) < 0, @summary_before_old := packages,
                                            @summary_before_new := packages) + VALUES(packages);
    ELSE
      INSERT INTO art_show_artist_names (status, artist_name, packages)
      VALUES (IF(p_old_live, st_old, st_new), p_artist_name, IF(p_old_live, -1, 1))
      ON DUPLICATE KEY UPDATE packages = IF(VALUES(packages) < 0, @summary_before_old := packages,
                                            @summary_before_new := packages) + VALUES(packages);
    END IF;
    SET names_old = -(p_old_live AND @summary_before_old = 1), names_new = (p_new_live AND @summary_before_new = 0);
  END IF;
  IF @summary_prices > 0 AND NOT group_old <=> group_new THEN
    IF group_old IS NOT NULL THEN
      CALL summary_count_priced_artist(group_old, p_artist_uid, -1);
    END IF;
    IF group_new IS NOT NULL THEN
      CALL summary_count_priced_artist(group_new, p_artist_uid, 1);
    END IF;
  END IF;
  -- Both slots in one statement, in ascending status order.
  SET rel_share = GREATEST(1, @summary_live_links), apply_share = GREATEST(1, @summary_links);
  IF st_old <= st_new THEN
    INSERT INTO art_show_summary (status, slot, packages, live, rel_rows, apply_rows, artist_names)
    VALUES (st_old, writer_slot, -1, -p_old_live, -p_old_live * rel_share, -apply_share, names_old),
           (st_new, writer_slot, 1, p_new_live, p_new_live * rel_share, apply_share, names_new)
    ON DUPLICATE KEY UPDATE packages = packages + VALUES(packages), live = live + VALUES(live),
                            rel_rows = rel_rows + VALUES(rel_rows), apply_rows = apply_rows + VALUES(apply_rows),
                            artist_names = artist_names + VALUES(artist_names);
  ELSE
    INSERT INTO art_show_summary (status, slot, packages, live, rel_rows, apply_rows, artist_names)
    VALUES (st_new, writer_slot, 1, p_new_live, p_new_live * rel_share, apply_share, names_new),
           (st_old, writer_slot, -1, -p_old_live, -p_old_live * rel_share, -apply_share, names_old)
    ON DUPLICATE KEY UPDATE packages = packages + VALUES(packages), live = live + VALUES(live),
                            rel_rows = rel_rows + VALUES(rel_rows), apply_rows = apply_rows + VALUES(apply_rows),
                            artist_names = artist_names + VALUES(artist_names);
  END IF;
END//

-- The link and artwork counts of a UID moved from before to after: every
-- package row of that UID contributes anew where its share changed
-- (max(1, links) for the totals; whether it has artwork rows at all for the
-- priced artists).
CREATE OR REPLACE PROCEDURE summary_shares_changed(
    p_show_uid VARCHAR(256) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,
    p_links_before BIGINT, p_links_after BIGINT, p_live_before BIGINT, p_live_after BIGINT,
    p_prices_before BIGINT, p_prices_after BIGINT)
BEGIN
  DECLARE d_apply BIGINT DEFAULT GREATEST(1, p_links_after) - GREATEST(1, p_links_before);
  DECLARE d_rel BIGINT DEFAULT GREATEST(1, p_live_after) - GREATEST(1, p_live_before);
  DECLARE d_priced BIGINT DEFAULT (p_prices_after > 0) - (p_prices_before > 0);
  DECLARE writer_slot SMALLINT DEFAULT
    CONNECTION_ID() % (1024 DIV @@auto_increment_increment) * @@auto_increment_increment
    + (@@auto_increment_offset - 1) % @@auto_increment_increment;
  IF d_apply <> 0 OR d_rel <> 0 OR d_priced <> 0 THEN
    FOR a IN (SELECT is_show, deleted_at IS NULL AS live, artist_uid FROM art_show WHERE show_uid = p_show_uid
              LOCK IN SHARE MODE) DO
      IF d_priced <> 0 AND a.live THEN
        CALL summary_count_priced_artist(summary_status_group(a.is_show), a.artist_uid, d_priced);
      END IF;
      IF d_apply <> 0 OR (a.live AND d_rel <> 0) THEN
        INSERT INTO art_show_summary (status, slot, rel_rows, apply_rows)
        VALUES (IFNULL(a.is_show, -32768), writer_slot, IF(a.live, d_rel, 0), d_apply)
        ON DUPLICATE KEY UPDATE rel_rows = rel_rows + VALUES(rel_rows), apply_rows = apply_rows + VALUES(apply_rows);
      END IF;
    END FOR;
  END IF;
END//

-- Links of a UID changed by (all, live). The package rows are locked
-- first, in the lock order above: a link writer may go on to change the
-- package, as applications do.
CREATE OR REPLACE PROCEDURE summary_count_links(
    p_show_uid VARCHAR(256) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci, p_links BIGINT, p_live_links BIGINT)
BEGIN
  DECLARE packages BIGINT;
  IF p_show_uid IS NOT NULL AND (p_links <> 0 OR p_live_links <> 0) THEN
    SELECT COUNT(*) INTO packages FROM art_show WHERE show_uid = p_show_uid LOCK IN SHARE MODE;
    SET @summary_links = 0, @summary_live_links = 0;
    INSERT INTO show_uid_summary (show_uid, links, live_links) VALUES (p_show_uid, p_links, p_live_links)
    ON DUPLICATE KEY UPDATE links = (@summary_links := links) + VALUES(links),
                            live_links = (@summary_live_links := live_links) + VALUES(live_links);
    -- Only the first link of a UID, or a change beyond it, moves a share.
    IF GREATEST(1, @summary_links + p_links) <> GREATEST(1, @summary_links)
       OR GREATEST(1, @summary_live_links + p_live_links) <> GREATEST(1, @summary_live_links) THEN
      CALL summary_shares_changed(p_show_uid, @summary_links, @summary_links + p_links,
                                  @summary_live_links, @summary_live_links + p_live_links, 1, 1);
    END IF;
  END IF;
END//

CREATE OR REPLACE TRIGGER art_show_summary_insert AFTER INSERT ON art_show FOR EACH ROW
  CALL summary_count_show(1, NEW.show_uid, NEW.is_show, NEW.deleted_at IS NULL, NEW.artist_name, NEW.artist_uid)//

CREATE OR REPLACE TRIGGER art_show_summary_delete AFTER DELETE ON art_show FOR EACH ROW
  CALL summary_count_show(-1, OLD.show_uid, OLD.is_show, OLD.deleted_at IS NULL, OLD.artist_name, OLD.artist_uid)//

CREATE OR REPLACE TRIGGER art_show_summary_update AFTER UPDATE ON art_show FOR EACH ROW
BEGIN
  -- Only the columns the summaries read; a change that keeps each of them
  -- equal (as the joins and DISTINCT compare) changes nothing.
  IF NOT (OLD.show_uid <=> NEW.show_uid AND OLD.is_show <=> NEW.is_show
          AND (OLD.deleted_at IS NULL) = (NEW.deleted_at IS NULL)
          AND OLD.artist_name <=> NEW.artist_name AND OLD.artist_uid <=> NEW.artist_uid) THEN
    IF OLD.show_uid <=> NEW.show_uid AND OLD.artist_name <=> NEW.artist_name
       AND OLD.artist_uid <=> NEW.artist_uid THEN
      CALL summary_change_show(NEW.show_uid, NEW.artist_name, NEW.artist_uid, OLD.is_show, OLD.deleted_at IS NULL,
                               NEW.is_show, NEW.deleted_at IS NULL);
    -- Statuses in ascending order on both sides, so that two writers moving
    -- packages in opposite directions take the slots' rows in one order.
    ELSEIF IFNULL(NEW.is_show, -32768) < IFNULL(OLD.is_show, -32768) THEN
      CALL summary_count_show(1, NEW.show_uid, NEW.is_show, NEW.deleted_at IS NULL, NEW.artist_name, NEW.artist_uid);
      CALL summary_count_show(-1, OLD.show_uid, OLD.is_show, OLD.deleted_at IS NULL, OLD.artist_name, OLD.artist_uid);
    ELSE
      CALL summary_count_show(-1, OLD.show_uid, OLD.is_show, OLD.deleted_at IS NULL, OLD.artist_name, OLD.artist_uid);
      CALL summary_count_show(1, NEW.show_uid, NEW.is_show, NEW.deleted_at IS NULL, NEW.artist_name, NEW.artist_uid);
    END IF;
  END IF;
END//

CREATE OR REPLACE TRIGGER show_rel_summary_insert AFTER INSERT ON show_rel FOR EACH ROW
  CALL summary_count_links(NEW.show_uid, 1, NEW.deleted_at IS NULL)//

CREATE OR REPLACE TRIGGER show_rel_summary_delete AFTER DELETE ON show_rel FOR EACH ROW
  CALL summary_count_links(OLD.show_uid, -1, -(OLD.deleted_at IS NULL))//

CREATE OR REPLACE TRIGGER show_rel_summary_update AFTER UPDATE ON show_rel FOR EACH ROW
BEGIN
  IF OLD.show_uid <=> NEW.show_uid THEN
    CALL summary_count_links(NEW.show_uid, 0, (NEW.deleted_at IS NULL) - (OLD.deleted_at IS NULL));
  ELSE
    CALL summary_count_links(OLD.show_uid, -1, -(OLD.deleted_at IS NULL));
    CALL summary_count_links(NEW.show_uid, 1, NEW.deleted_at IS NULL);
  END IF;
END//

-- Artwork rows: the common case (an artwork of a package that has some
-- already) is one upsert in the trigger itself. Writers of this service
-- hold the package row already, so the package rows are locked only when
-- the UID's first artwork row comes or its last one goes.
CREATE OR REPLACE TRIGGER artwork_price_summary_insert AFTER INSERT ON artwork_price FOR EACH ROW
BEGIN
  IF NEW.show_uid IS NOT NULL THEN
    SET @summary_prices = 0;
    INSERT INTO show_uid_summary (show_uid, prices) VALUES (NEW.show_uid, 1)
    ON DUPLICATE KEY UPDATE prices = (@summary_prices := prices) + 1;
    IF @summary_prices = 0 THEN
      CALL summary_shares_changed(NEW.show_uid, 0, 0, 0, 0, 0, 1);
    END IF;
  END IF;
END//

CREATE OR REPLACE TRIGGER artwork_price_summary_delete AFTER DELETE ON artwork_price FOR EACH ROW
BEGIN
  IF OLD.show_uid IS NOT NULL THEN
    SET @summary_prices = 0;
    INSERT INTO show_uid_summary (show_uid, prices) VALUES (OLD.show_uid, -1)
    ON DUPLICATE KEY UPDATE prices = (@summary_prices := prices) - 1;
    IF @summary_prices = 1 THEN
      CALL summary_shares_changed(OLD.show_uid, 0, 0, 0, 0, 1, 0);
    END IF;
  END IF;
END//

CREATE OR REPLACE TRIGGER artwork_price_summary_update AFTER UPDATE ON artwork_price FOR EACH ROW
BEGIN
  IF NOT OLD.show_uid <=> NEW.show_uid THEN
    IF OLD.show_uid IS NOT NULL THEN
      SET @summary_prices = 0;
      INSERT INTO show_uid_summary (show_uid, prices) VALUES (OLD.show_uid, -1)
      ON DUPLICATE KEY UPDATE prices = (@summary_prices := prices) - 1;
      IF @summary_prices = 1 THEN
        CALL summary_shares_changed(OLD.show_uid, 0, 0, 0, 0, 1, 0);
      END IF;
    END IF;
    IF NEW.show_uid IS NOT NULL THEN
      SET @summary_prices = 0;
      INSERT INTO show_uid_summary (show_uid, prices) VALUES (NEW.show_uid, 1)
      ON DUPLICATE KEY UPDATE prices = (@summary_prices := prices) + 1;
      IF @summary_prices = 0 THEN
        CALL summary_shares_changed(NEW.show_uid, 0, 0, 0, 0, 0, 1);
      END IF;
    END IF;
  END IF;
END//

-- Applications: one upsert of the writer's slot in the trigger itself.
CREATE OR REPLACE TRIGGER show_apply_summary_insert AFTER INSERT ON show_apply FOR EACH ROW
  IF NEW.deleted_at IS NULL AND NEW.status IS NOT NULL THEN
    INSERT INTO show_apply_summary (status, slot, live) VALUES (
      NEW.status, CONNECTION_ID() % (1024 DIV @@auto_increment_increment) * @@auto_increment_increment
                  + (@@auto_increment_offset - 1) % @@auto_increment_increment, 1)
    ON DUPLICATE KEY UPDATE live = live + 1;
  END IF//

CREATE OR REPLACE TRIGGER show_apply_summary_delete AFTER DELETE ON show_apply FOR EACH ROW
  IF OLD.deleted_at IS NULL AND OLD.status IS NOT NULL THEN
    INSERT INTO show_apply_summary (status, slot, live) VALUES (
      OLD.status, CONNECTION_ID() % (1024 DIV @@auto_increment_increment) * @@auto_increment_increment
                  + (@@auto_increment_offset - 1) % @@auto_increment_increment, -1)
    ON DUPLICATE KEY UPDATE live = live - 1;
  END IF//

CREATE OR REPLACE TRIGGER show_apply_summary_update AFTER UPDATE ON show_apply FOR EACH ROW
  IF NOT (OLD.status <=> NEW.status AND (OLD.deleted_at IS NULL) = (NEW.deleted_at IS NULL)) THEN
    IF OLD.deleted_at IS NULL AND OLD.status IS NOT NULL THEN
      INSERT INTO show_apply_summary (status, slot, live) VALUES (
      OLD.status, CONNECTION_ID() % (1024 DIV @@auto_increment_increment) * @@auto_increment_increment
                  + (@@auto_increment_offset - 1) % @@auto_increment_increment, -1)
      ON DUPLICATE KEY UPDATE live = live - 1;
    END IF;
    IF NEW.deleted_at IS NULL AND NEW.status IS NOT NULL THEN
      INSERT INTO show_apply_summary (status, slot, live) VALUES (
      NEW.status, CONNECTION_ID() % (1024 DIV @@auto_increment_increment) * @@auto_increment_increment
                  + (@@auto_increment_offset - 1) % @@auto_increment_increment, 1)
      ON DUPLICATE KEY UPDATE live = live + 1;
    END IF;
  END IF//

DROP PROCEDURE IF EXISTS summary_count_apply//
DROP PROCEDURE IF EXISTS summary_add_show//
DROP PROCEDURE IF EXISTS summary_count_artist_name//
DROP PROCEDURE IF EXISTS summary_lock_show_uid//
DROP PROCEDURE IF EXISTS summary_add_show_uid//
DROP PROCEDURE IF EXISTS summary_recount_show_uid//

-- Recomputes every summary from the rows, all or nothing: in one
-- transaction, which a failure rolls back, leaving the summaries as they
-- were. Every row of the four tables is share-locked first (each read
-- through its primary key, gaps included), so writers wait from there to
-- the commit and no write falls between the rows read and the summaries
-- written. Readers are not held up: they read the summaries as last
-- committed, the old ones until the rebuild commits.
CREATE OR REPLACE PROCEDURE summary_rebuild()
BEGIN
  DECLARE EXIT HANDLER FOR SQLEXCEPTION
  BEGIN
    ROLLBACK;
    RESIGNAL;
  END;
  START TRANSACTION;
  SELECT COUNT(*) INTO @summary_rows FROM art_show FORCE INDEX (PRIMARY) LOCK IN SHARE MODE;
  SELECT COUNT(*) INTO @summary_rows FROM artwork_price FORCE INDEX (PRIMARY) LOCK IN SHARE MODE;
  SELECT COUNT(*) INTO @summary_rows FROM show_rel FORCE INDEX (PRIMARY) LOCK IN SHARE MODE;
  SELECT COUNT(*) INTO @summary_rows FROM show_apply FORCE INDEX (PRIMARY) LOCK IN SHARE MODE;
  DELETE FROM show_uid_summary;
  DELETE FROM art_show_summary;
  DELETE FROM art_show_artist_names;
  DELETE FROM art_show_priced_artists;
  DELETE FROM art_show_priced_summary;
  DELETE FROM show_apply_summary;
  DELETE FROM summary_artist_lock;
  INSERT INTO show_uid_summary (show_uid, links, live_links, prices)
  SELECT u.show_uid, SUM(u.links), SUM(u.live_links), SUM(u.prices)
  FROM (SELECT show_uid, COUNT(*) AS links, SUM(deleted_at IS NULL) AS live_links, 0 AS prices
        FROM show_rel WHERE show_uid IS NOT NULL GROUP BY show_uid
        UNION ALL
        SELECT show_uid, 0, 0, COUNT(*) FROM artwork_price WHERE show_uid IS NOT NULL GROUP BY show_uid
        UNION ALL
        SELECT show_uid, 0, 0, 0 FROM art_show WHERE show_uid IS NOT NULL GROUP BY show_uid) AS u
  GROUP BY u.show_uid;
  INSERT INTO art_show_artist_names (status, artist_name, packages)
  SELECT IFNULL(is_show, -32768), artist_name, COUNT(*) FROM art_show
  WHERE deleted_at IS NULL AND artist_name IS NOT NULL GROUP BY IFNULL(is_show, -32768), artist_name;
  INSERT INTO art_show_summary (status, slot, packages, live, rel_rows, apply_rows, artist_names)
  SELECT IFNULL(a.is_show, -32768), 0, COUNT(*), SUM(a.deleted_at IS NULL),
         SUM(IF(a.deleted_at IS NULL, GREATEST(1, IFNULL(s.live_links, 0)), 0)),
         SUM(GREATEST(1, IFNULL(s.links, 0))),
         (SELECT COUNT(*) FROM art_show_artist_names AS n WHERE n.status = IFNULL(a.is_show, -32768))
  FROM art_show AS a LEFT JOIN show_uid_summary AS s ON s.show_uid = a.show_uid
  GROUP BY IFNULL(a.is_show, -32768);
  INSERT INTO art_show_priced_artists (status_group, artist_uid, packages)
  SELECT summary_status_group(a.is_show), a.artist_uid, COUNT(*)
  FROM art_show AS a JOIN show_uid_summary AS s ON s.show_uid = a.show_uid AND s.prices > 0
  WHERE a.deleted_at IS NULL AND a.is_show IN (1, 2, 3) AND a.artist_uid IS NOT NULL
  GROUP BY summary_status_group(a.is_show), a.artist_uid;
  INSERT INTO art_show_priced_summary (status_group, slot, artists)
  SELECT status_group, 0, COUNT(*) FROM art_show_priced_artists GROUP BY status_group;
  INSERT INTO show_apply_summary (status, slot, live)
  SELECT status, 0, COUNT(*) FROM show_apply WHERE deleted_at IS NULL AND status IS NOT NULL GROUP BY status;
  COMMIT;
END//

DELIMITER ;
-- END summaries

-- The triggers count every write from here on; the rows written before are
-- counted while they are held still, so that no write falls between the
-- two, in one transaction, so that a rebuild cut short leaves the summaries
-- as they were (see summary_rebuild).
CALL summary_rebuild();

