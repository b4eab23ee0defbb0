-- The indexes the service's statements rely on, beyond the ones the tables
-- declare (deleted_at everywhere, show_rel.`index`). Every column that a
-- statement filters, joins or sorts on is indexed, so that a point read
-- costs its rows and a listing page costs the page. Some statements name
-- an index of this file (FORCE INDEX); the service checks at start-up that
-- each one is here.
--
-- Idempotent: an index already there is kept. Indexes are added online
-- (InnoDB builds them while the table takes reads and writes); each table
-- needs its metadata lock for a moment at the start and the end of its
-- change, and waits at most 10 s for it.

SET SESSION lock_wait_timeout = 10, innodb_lock_wait_timeout = 10;

DELIMITER //

BEGIN NOT ATOMIC
  DECLARE EXIT HANDLER FOR 1205
    SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 1205, MESSAGE_TEXT =
      '001_indexes: waited 10 s for the metadata lock of table art_show, held by another session (an open transaction or LOCK TABLES): end that session, then run the migration again';
  ALTER TABLE art_show
    -- Left by earlier versions of the listings.
    DROP INDEX IF EXISTS idx_art_show_status_artist,
    DROP INDEX IF EXISTS idx_art_show_live_status_artist_uid,
    ADD INDEX IF NOT EXISTS idx_art_show_show_uid (show_uid),
    ADD INDEX IF NOT EXISTS idx_art_show_show_name (show_name, deleted_at),
    ADD INDEX IF NOT EXISTS idx_art_show_artist_uid (artist_uid, created_at),
    -- The pages of the listings, newest first, read in index order and
    -- stopped at the page: every row, live rows, and either of them in one
    -- status (InnoDB appends id, the listings' tie-break, to each).
    ADD INDEX IF NOT EXISTS idx_art_show_created_at (created_at),
    ADD INDEX IF NOT EXISTS idx_art_show_live_created_at (deleted_at, created_at),
    ADD INDEX IF NOT EXISTS idx_art_show_status_created_at (is_show, created_at),
    ADD INDEX IF NOT EXISTS idx_art_show_status_live_created_at (is_show, deleted_at, created_at);
END//

BEGIN NOT ATOMIC
  DECLARE EXIT HANDLER FOR 1205
    SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 1205, MESSAGE_TEXT =
      '001_indexes: waited 10 s for the metadata lock of table artwork_price, held by another session (an open transaction or LOCK TABLES): end that session, then run the migration again';
  ALTER TABLE artwork_price
    ADD INDEX IF NOT EXISTS idx_artwork_price_uid (artwork_price_uid),
    ADD INDEX IF NOT EXISTS idx_artwork_price_show_uid (show_uid, deleted_at),
    ADD INDEX IF NOT EXISTS idx_artwork_price_artwork_uid (artwork_uid);
END//

BEGIN NOT ATOMIC
  DECLARE EXIT HANDLER FOR 1205
    SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 1205, MESSAGE_TEXT =
      '001_indexes: waited 10 s for the metadata lock of table show_apply, held by another session (an open transaction or LOCK TABLES): end that session, then run the migration again';
  ALTER TABLE show_apply
    ADD INDEX IF NOT EXISTS idx_show_apply_apply_uid (apply_uid),
    ADD INDEX IF NOT EXISTS idx_show_apply_status (status, deleted_at);
END//

BEGIN NOT ATOMIC
  DECLARE EXIT HANDLER FOR 1205
    SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 1205, MESSAGE_TEXT =
      '001_indexes: waited 10 s for the metadata lock of table show_rel, held by another session (an open transaction or LOCK TABLES): end that session, then run the migration again';
  ALTER TABLE show_rel
    ADD INDEX IF NOT EXISTS idx_show_rel_show_rel_uid (show_rel_uid),
    ADD INDEX IF NOT EXISTS idx_show_rel_show_uid (show_uid, deleted_at),
    ADD INDEX IF NOT EXISTS idx_show_rel_apply_uid (apply_uid, deleted_at);
END//

BEGIN NOT ATOMIC
  DECLARE EXIT HANDLER FOR 1205
    SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 1205, MESSAGE_TEXT =
      '001_indexes: waited 10 s for the metadata lock of table sale_address, held by another session (an open transaction or LOCK TABLES): end that session, then run the migration again';
  ALTER TABLE sale_address
    ADD INDEX IF NOT EXISTS idx_sale_address_parent_name (parent_name, deleted_at);
END//

DELIMITER ;
