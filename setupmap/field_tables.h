// The five generated field tables, indexed by selector. The rows come from the
// setup structure definitions in setupmap/structs (see gen_field_tables.py).
#pragma once
#include "setup_field_map.h"

constexpr UINT8 FIELD_MAP_TABLE_COUNT = 5;

struct FieldMapTable {
  const SETUP_FIELD_ROW *rows;
  UINT16 count;
};

// Read-only data, alive for the whole life of the driver.
extern const FieldMapTable field_map_tables[FIELD_MAP_TABLE_COUNT];
