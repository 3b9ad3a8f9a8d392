/*
 * Checks a type test on std::exception_ptr that follows the rules of a catch clause: the thrown
 * type and its bases match, siblings and derived types do not.
 */
#include "common/error_is.h"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>

#include "common/errors.h"

namespace morvane {
namespace {

TEST(ErrorIsTest, MatchesTheTypeAndItsBasesOnly) {
  const std::exception_ptr canceled = std::make_exception_ptr(OperationCanceledError());
  const std::exception_ptr validation = std::make_exception_ptr(ValidationError("bad"));
  // A thrown int has no base class, so it matches int but not std::exception.
  const std::exception_ptr other = std::make_exception_ptr(42);
  EXPECT_TRUE(ErrorIs<OperationCanceledError>(canceled));
  EXPECT_TRUE(ErrorIs<Error>(canceled));
  EXPECT_TRUE(ErrorIs<std::exception>(canceled));
  EXPECT_FALSE(ErrorIs<IoError>(canceled));
  EXPECT_TRUE(ErrorIs<InvalidDataError>(validation));  // a derived class counts
  EXPECT_FALSE(ErrorIs<ValidationError>(std::make_exception_ptr(InvalidDataError("base"))));
  EXPECT_FALSE(ErrorIs<std::exception>(other));
  EXPECT_TRUE(ErrorIs<int>(other));
  // A null pointer holds no exception and so matches no type.
  EXPECT_FALSE(ErrorIs<OperationCanceledError>(nullptr));
}

}  // namespace
}  // namespace morvane
