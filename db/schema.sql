-- The five tables of the ArtShow service as the service's data model
-- declares them: their columns, and indexes on deleted_at and show_rel.`index`
-- only. Text is utf8mb4 throughout: a server started without defaults would
-- otherwise create latin1 tables.
--
-- This is what an operator's existing database already holds. Everything
-- the service relies on beyond it (its indexes, the summary tables, their
-- triggers and procedures) comes from db/migrations, applied in order by
-- `artshow-admin migrate`, to a new database and an existing one alike.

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
  KEY (deleted_at)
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
  KEY (deleted_at)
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
  KEY (deleted_at)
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
  KEY (deleted_at),
  KEY (`index`)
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
  KEY (deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
