// The MariaDB client header; in a layer above the stores it is found here
// instead of the real one.
#error "this layer does not reach the database: only db and dao do"
