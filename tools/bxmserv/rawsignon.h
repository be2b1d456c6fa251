// A raw client's first steps in tests against bxmserv: signed on as a node
// of no stored password (authentication off), with a file space registered.
#pragma once
#include <gtest/gtest.h>
#include <cstdint>
#include <string>
#include "bxmservfixture.h"
#include "rawclient.h"

namespace orva::test {

// raw connected to port and signed on as node with the file space fs
// registered; its id in *id.  Use under ASSERT_NO_FATAL_FAILURE.
inline void openFileSpace(RawConnection& raw, int port, const std::string& node, const std::string& fs,
                          uint32_t* id) {
  *id = 0;
  ASSERT_TRUE(raw.connect(port));
  ASSERT_TRUE(raw.send(rawc::bare(29)));
  ASSERT_EQ(30u, rawc::code(raw.recv()));
  ASSERT_TRUE(raw.send(rawc::cat({rawc::signOn(node), rawc::signOnEnhanced()})));
  ASSERT_EQ(31u, rawc::code(raw.recv()));
  ASSERT_EQ(28u, rawc::code(raw.recv()));
  raw.recv();
  ASSERT_TRUE(raw.send(rawc::cat({rawc::bare(18), rawc::fsAdd(fs), rawc::endTxn(1)})));
  ASSERT_EQ(rawc::endTxn(1, 0), raw.recv());
  ASSERT_TRUE(raw.send(rawc::cat({rawc::bare(18), rawc::fsQry(node, fs)})));
  rawc::Bytes a = raw.recv();
  ASSERT_EQ(rawc::endTxn(1, 0), raw.recv());
  *id = a.size() > 12 ? rawc::get32(a, 8) : 0;
  ASSERT_NE(*id, 0u);
}

}  // namespace orva::test
