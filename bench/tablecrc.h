// The baseline the driver's bitwise CRC is measured against: the usual
// table-driven CRC-16/MODBUS, one lookup per byte. It is the tests' own
// reference; the driver stays without a table.
#ifndef PLCRTU_BENCH_TABLECRC_H
#define PLCRTU_BENCH_TABLECRC_H

#include "support/tablecrc.h"

namespace bench {

using oracle::CRC_CHECK_VALUE;
using oracle::TableCrc;

}  // namespace bench

#endif
