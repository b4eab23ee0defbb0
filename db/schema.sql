-- Tables of the ArtShow service. Text is utf8mb4 throughout: a server started
-- without defaults would otherwise create latin1 tables.
-- Besides the indexes on deleted_at and show_rel.`index`, every column that a
-- statement filters, joins or sorts on is indexed. The counters and the
-- unfiltered totals of the listings come from summary tables that triggers
-- keep: db/migrations/001_summaries.sql adds them. A new database gets this
-- file, then every file of db/migrations in order (scripts/lib/mariadb.sh,
-- mariadb_prepare_db, does both).

CREATE TABLE IF NOT EXISTS art_show (
  id          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  created_at  DATETIME NULL,
  updated_at  DATETIME NULL,
  deleted_at  DATETIME NULL,
  show_uid    VARCHAR(256) NULL,
  show_seq    VARCHAR(256) NULL,
  show_name   VARCHAR(256) NULL,
  artist_name VARCHAR(256) NULL,
  artist_uid  VARCHAR(256) NULL,
  artwork_num INT NULL,
  ruler       INT NULL,
  price       BIGINT NULL,
  reward      BIGINT NULL,
  create_time VARCHAR(256) NULL,
  operator    VARCHAR(256) NULL,
  is_show     TINYINT NULL,
  PRIMARY KEY (id),
  KEY idx_art_show_deleted_at (deleted_at),
  KEY idx_art_show_show_uid (show_uid),
  KEY idx_art_show_show_name (show_name, deleted_at),
  KEY idx_art_show_artist_uid (artist_uid, created_at),
  -- The pages of the listings, newest first, read in index order and
  -- stopped at the page: every row, live rows, and either of them in one
  -- status (InnoDB appends id, the listings' tie-break, to each).
  KEY idx_art_show_created_at (created_at),
  KEY idx_art_show_live_created_at (deleted_at, created_at),
  KEY idx_art_show_status_created_at (is_show, created_at),
  KEY idx_art_show_status_live_created_at (is_show, deleted_at, created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS artwork_price (
  id              BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  created_at      DATETIME NULL,
  updated_at      DATETIME NULL,
  deleted_at      DATETIME NULL,
  artwork_price_uid VARCHAR(256) NULL,
  show_uid        VARCHAR(256) NULL,
  artwork_uid     VARCHAR(256) NULL,
  tfnum           VARCHAR(256) NULL,
  artwork_name    VARCHAR(256) NULL,
  artist_name     VARCHAR(256) NULL,
  small_pic       VARCHAR(256) NULL,
  price           BIGINT NULL,
  ruler_price     BIGINT NULL,
  length          INT NULL,
  width           INT NULL,
  ruler           INT NULL,
  artwork_price   BIGINT NULL,
  market_price    BIGINT NULL,
  copyright_price BIGINT NULL,
  artist_price    BIGINT NULL,
  float_price     BIGINT NULL,
  reward          VARCHAR(256) NULL,
  sale_address    VARCHAR(256) NULL,
  PRIMARY KEY (id),
  KEY idx_artwork_price_deleted_at (deleted_at),
  KEY idx_artwork_price_uid (artwork_price_uid),
  KEY idx_artwork_price_show_uid (show_uid, deleted_at),
  KEY idx_artwork_price_artwork_uid (artwork_uid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS show_apply (
  id           BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  created_at   DATETIME NULL,
  updated_at   DATETIME NULL,
  deleted_at   DATETIME NULL,
  apply_uid    VARCHAR(256) NULL,
  apply_seq    VARCHAR(256) NULL,
  applicant    VARCHAR(256) NULL,
  applicant_id VARCHAR(256) NULL,
  num          INT NULL,
  apply_time   VARCHAR(256) NULL,
  status       BIGINT NULL,
  remark       VARCHAR(256) NULL,
  PRIMARY KEY (id),
  KEY idx_show_apply_deleted_at (deleted_at),
  KEY idx_show_apply_apply_uid (apply_uid),
  KEY idx_show_apply_status (status, deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS show_rel (
  id           BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  created_at   DATETIME NULL,
  updated_at   DATETIME NULL,
  deleted_at   DATETIME NULL,
  show_rel_uid VARCHAR(256) NULL,
  show_uid     VARCHAR(256) NULL,
  apply_uid    VARCHAR(256) NULL,
  `index`      INT NULL,
  address      VARCHAR(256) NULL,
  show_time    VARCHAR(256) NULL,
  PRIMARY KEY (id),
  KEY idx_show_rel_deleted_at (deleted_at),
  KEY idx_show_rel_index (`index`),
  KEY idx_show_rel_show_rel_uid (show_rel_uid),
  KEY idx_show_rel_show_uid (show_uid, deleted_at),
  KEY idx_show_rel_apply_uid (apply_uid, deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS sale_address (
  id          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  created_at  DATETIME NULL,
  updated_at  DATETIME NULL,
  deleted_at  DATETIME NULL,
  address     VARCHAR(256) NULL,
  parent_name VARCHAR(256) NULL,
  level       BIGINT NULL,
  store_id    VARCHAR(256) NULL,
  PRIMARY KEY (id),
  KEY idx_sale_address_deleted_at (deleted_at),
  KEY idx_sale_address_parent_name (parent_name, deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
