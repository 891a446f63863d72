// Address literals for tests: "10.0.0.1" or "fd00::1" as an IPAddress.
#pragma once

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "policy-enforcement/agent/common/ip_address.h"

namespace quorvalis {
namespace enforcement_agent {

inline IPAddress V4(const char* text) {
  in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return IPAddress::FromBytes(&a, 4);
}

inline IPAddress V6(const char* text) {
  in6_addr a;
  EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
  return IPAddress::FromBytes(&a, 16);
}

}  // namespace enforcement_agent
}  // namespace quorvalis
