/**
 * \brief  Names of value-parameterized test cases, made from their text.
 *
 *   INSTANTIATE_TEST_SUITE_P(Dt, Reg_test, ::testing::ValuesIn(reg_cases),
 *                            Name_from_what());
 *
 * The case's `what` text becomes the name; every character that is not a
 * letter or digit turns into '_'.
 */
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

struct Name_from_what
{
  template <typename Case>
  std::string operator()(::testing::TestParamInfo<Case> const &i) const
  {
    std::string n = i.param.what;
    for (char &ch : n)
      if (!isalnum(static_cast<unsigned char>(ch)))
        ch = '_';
    return n;
  }
};
