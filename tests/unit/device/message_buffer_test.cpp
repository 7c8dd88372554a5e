// The message buffer pool's batches: buffers returned together are handed
// out again, and moved-from (null) entries are never pooled: a null handed
// out would be written through.
#include <gtest/gtest.h>

#include <set>

#include "device/message_buffer.h"

namespace tavrio::device {
namespace {

TEST(BufferPool, BatchesReturnAndReuseBuffersAndSkipEmptyEntries) {
  BufferPool pool;
  MessageBuffers batch;
  pool.GetMany(batch, 3);
  ASSERT_EQ(batch.size(), 3u);
  std::set<const MessageBuffer*> first;
  for (const auto& b : batch) {
    ASSERT_NE(b, nullptr);
    first.insert(b.get());
  }
  batch.emplace_back();  // an entry whose buffer was moved away
  pool.PutAll(batch);
  EXPECT_TRUE(batch.empty());

  MessageBuffers again;
  pool.GetMany(again, 4);  // the three pooled ones, then a new one
  ASSERT_EQ(again.size(), 4u);
  size_t reused = 0;
  for (const auto& b : again) {
    ASSERT_NE(b, nullptr) << "a null entry was pooled and handed out";
    reused += first.count(b.get());
  }
  EXPECT_EQ(reused, 3u);
}

}  // namespace
}  // namespace tavrio::device
