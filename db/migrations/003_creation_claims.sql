-- The rows a package creation claims before it reads: one per package name
-- (kind 1) and one per artist's numbering (kind 2). A creation writes both
-- (in that order) and holds them until it ends, so that creations of one
-- name, or of one artist, run one after another: each reads the names and
-- numbers of every creation before it. On one server a second creation
-- waits on the row lock; on a Galera cluster, where locks are not shared
-- between nodes, two creations that wrote one row on different nodes
-- conflict when the second commits, which fails as a deadlock and is run
-- again. The keys compare as the tables compare names (utf8mb4_general_ci:
-- "Spring" and "spring " are one name). `claims` counts the creations that
-- wrote the row: a write that changes it is what Galera certifies.

CREATE TABLE IF NOT EXISTS creation_claim (
  kind      TINYINT      NOT NULL,
  claim_key VARCHAR(256) NOT NULL,
  claims    BIGINT       NOT NULL DEFAULT 0,
  PRIMARY KEY (kind, claim_key)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
