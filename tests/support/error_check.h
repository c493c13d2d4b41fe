// gtest's view of the host library's one error value: a check of a call
// that must succeed prints the kind and the text of the error it got.
#ifndef PLCRTU_TESTS_ERROR_CHECK_H
#define PLCRTU_TESTS_ERROR_CHECK_H

#include <gtest/gtest.h>

#include "host/error.h"

namespace testhost {

inline ::testing::AssertionResult Ok(const plchost::Error& e) {
    if (e.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << plchost::KindName(e.kind) << ": " << e.text;
}

}  // namespace testhost

#endif
