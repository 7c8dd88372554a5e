// Grouping datagrams into UDP_SEGMENT messages and cutting UDP_GRO buffers
// back into datagrams.
#include <gtest/gtest.h>

#include <numeric>

#include "conn/linux/udp_gro.h"
#include "conn/linux/udp_gso.h"

namespace tavrio::conn::linux_impl {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<SendGroup> group(const std::vector<size_t>& lengths, size_t maxSegments = kMaxSegments,
                             size_t maxBytes = kMaxSegmentedBytes, size_t maxSegment = SIZE_MAX) {
  std::vector<Bytes> data;
  for (size_t len : lengths) data.emplace_back(len);
  std::vector<std::span<const uint8_t>> bufs(data.begin(), data.end());
  std::vector<SendGroup> out{{9, 9, 9}};  // replaced, not appended to
  GroupForSegmentation(bufs, maxSegments, maxBytes, maxSegment, out);
  return out;
}

TEST(GroupForSegmentation, Table) {
  const std::vector<size_t> seventy(70, 10);
  const struct {
    const char* name;
    std::vector<size_t> lengths;
    size_t maxSegments, maxBytes;
    std::vector<SendGroup> want;
    size_t maxSegment = SIZE_MAX;
  } cases[] = {
      {"empty", {}, 64, 65000, {}},
      {"single", {100}, 64, 65000, {{0, 1, 100}}},
      {"all equal", {100, 100, 100, 100, 100}, 64, 65000, {{0, 5, 100}}},
      {"shorter last ends the group", {100, 100, 50, 100, 100}, 64, 65000, {{0, 3, 100}, {3, 2, 100}}},
      {"longer after shorter starts a group", {50, 100, 100, 30}, 64, 65000, {{0, 1, 50}, {1, 3, 100}}},
      {"segment cap", seventy, 64, 65000, {{0, 64, 10}, {64, 6, 10}}},
      {"byte cap", {100, 100, 100, 100, 100}, 64, 250, {{0, 2, 100}, {2, 2, 100}, {4, 1, 100}}},
      {"byte cap with a shorter last", {100, 100, 40}, 64, 240, {{0, 3, 100}}},
      {"empty datagrams go alone",
       {100, 0, 100, 100, 0},
       64,
       65000,
       {{0, 1, 100}, {1, 1, 0}, {2, 2, 100}, {4, 1, 0}}},
      {"oversized datagram goes alone", {300, 300, 100}, 64, 250, {{0, 1, 300}, {1, 1, 300}, {2, 1, 100}}},
      {"one segment per message", {100, 100, 50}, 1, 65000, {{0, 1, 100}, {1, 1, 100}, {2, 1, 50}}},
      {"longer than the segment limit go alone",
       {1500, 1500, 1400, 1400, 1450, 1400},
       64,
       65000,
       {{0, 1, 1500}, {1, 1, 1500}, {2, 2, 1400}, {4, 2, 1450}},
       1472},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = group(c.lengths, c.maxSegments, c.maxBytes, c.maxSegment);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.want[i].first) << i;
      EXPECT_EQ(got[i].count, c.want[i].count) << i;
      EXPECT_EQ(got[i].segment, c.want[i].segment) << i;
    }
  }
}

// Slots of one receive call.
struct Slots {
  std::vector<Bytes> storage;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes;
  std::vector<Endpoint> eps;
  Slots(size_t n, size_t size)
      : storage(n, Bytes(size)), bufs(storage.begin(), storage.end()), sizes(n), eps(n) {}
  Bytes at(size_t i) const {
    return Bytes(storage[i].begin(), storage[i].begin() + static_cast<long>(sizes[i]));
  }
};

Bytes counting(size_t len, uint8_t start = 0) {
  Bytes b(len);
  std::iota(b.begin(), b.end(), start);
  return b;
}

TEST(CoalescedQueue, CutsBuffersIntoDatagrams) {
  const struct {
    const char* name;
    size_t len, segment;
    std::vector<size_t> want;
  } cases[] = {
      {"exact multiple", 300, 100, {100, 100, 100}},
      {"short last piece", 250, 100, {100, 100, 50}},
      {"segment 0 is one datagram", 250, 0, {250}},
      {"segment as long as the buffer", 250, 250, {250}},
      {"segment longer than the buffer", 250, 1000, {250}},
      {"empty datagram", 0, 0, {0}},
  };
  const Endpoint from = Endpoint::Parse("192.0.2.1:51820").value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SegmentCount(c.len, c.segment), c.want.size());
    const Bytes data = counting(c.len);
    CoalescedQueue q;
    q.Push(data, c.segment, from);
    Slots s(8, 2000);
    ASSERT_EQ(q.Drain(s.bufs, s.sizes, s.eps, 0), c.want.size());
    EXPECT_TRUE(q.Empty());
    size_t offset = 0;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const Bytes want(data.begin() + static_cast<long>(offset),
                       data.begin() + static_cast<long>(offset + c.want[i]));
      EXPECT_EQ(s.at(i), want) << i;
      EXPECT_EQ(s.eps[i], from) << i;
      offset += c.want[i];
    }
  }
}

TEST(CoalescedQueue, KeepsWhatDoesNotFitForTheNextCall) {
  const Bytes first = counting(500, 0), second = counting(30, 200);
  const Endpoint a = Endpoint::Parse("192.0.2.1:1").value(), b = Endpoint::Parse("[2001:db8::2]:2").value();
  CoalescedQueue q;
  q.Push(first, 100, a);  // five datagrams
  q.Push(second, 20, b);  // 20 + 10
  Slots s(3, 2000);
  std::vector<std::pair<Bytes, Endpoint>> got;
  for (size_t call = 0; call < 3; ++call) {
    const size_t n = q.Drain(s.bufs, s.sizes, s.eps, 0);
    ASSERT_EQ(n, call < 2 ? 3u : 1u) << call;
    for (size_t i = 0; i < n; ++i) got.emplace_back(s.at(i), s.eps[i]);
  }
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Drain(s.bufs, s.sizes, s.eps, 0), 0u);
  ASSERT_EQ(got.size(), 7u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].first, Bytes(first.begin() + static_cast<long>(i * 100),
                                  first.begin() + static_cast<long>(i * 100 + 100)));
    EXPECT_EQ(got[i].second, a);
  }
  EXPECT_EQ(got[5].first, Bytes(second.begin(), second.begin() + 20));
  EXPECT_EQ(got[6].first, Bytes(second.begin() + 20, second.end()));
  EXPECT_EQ(got[6].second, b);
}

TEST(CoalescedQueue, FillsFromTheGivenSlotAndCutsToSlotSize) {
  const Bytes data = counting(300);
  const Endpoint from = Endpoint::Parse("192.0.2.1:1").value();
  CoalescedQueue q;
  q.Push(data, 150, from);
  Slots s(4, 100);  // slots shorter than a datagram
  s.sizes[0] = 77;  // filled by someone else, left alone
  ASSERT_EQ(q.Drain(s.bufs, s.sizes, s.eps, 1), 2u);
  EXPECT_EQ(s.sizes[0], 77u);
  EXPECT_EQ(s.at(1), Bytes(data.begin(), data.begin() + 100));
  EXPECT_EQ(s.at(2), Bytes(data.begin() + 150, data.begin() + 250));
}

}  // namespace
}  // namespace tavrio::conn::linux_impl
