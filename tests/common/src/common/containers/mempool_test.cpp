/*
 * Checks plain allocation, the slab's count of items handed out, and repeated starts and stops of
 * the containers' allocators.
 */
#include <gtest/gtest.h>

#include "common/list.h"
#include "common/mempool.h"

TEST(Mempool, MallocOfZeroGivesNullAndSucceeds) {
  void* block = reinterpret_cast<void*>(1);
  EXPECT_EQ(0, ob_malloc(0, &block));
  EXPECT_EQ(nullptr, block);
  ASSERT_EQ(0, ob_malloc(64, &block));
  ASSERT_NE(nullptr, block);
  // Writes the last byte to show that all 64 are usable.
  static_cast<char*>(block)[63] = 'x';
  EXPECT_EQ(0, ob_free(block));
  EXPECT_EQ(0, ob_free(nullptr));
}

TEST(Mempool, SlabCountsItemsOut) {
  slab* pool = nullptr;
  ASSERT_EQ(0, mpool_create_slab(24, 16, 0, &pool));
  EXPECT_EQ(24u, pool->_item_size);
  void* items[3] = {};
  for (void*& item : items) ASSERT_EQ(0, mpool_get_slip(pool, &item));
  EXPECT_EQ(3, mpool_slab_items_out(pool));
  // Items go back before the slab is destroyed.
  for (void* item : items) mpool_free_slip(pool, item);
  EXPECT_EQ(0, mpool_slab_items_out(pool));
  EXPECT_EQ(0, mpool_destory_slab(pool));
}

TEST(Mempool, NullSlabAnswersNoMemory) {
  void* item = reinterpret_cast<void*>(1);
  EXPECT_EQ(OB_ERR_NO_MEMORY, mpool_get_slip(nullptr, &item));
  EXPECT_EQ(nullptr, item);
}

TEST(Mempool, AllocatorInitIsIdempotentAndUninitTwiceIsHarmless) {
  // The environment already made the list slab; a second init keeps it.
  EXPECT_EQ(0, list_alloctor_init());
  EXPECT_EQ(0, crosslink_alloctor_uninit());
  EXPECT_EQ(0, crosslink_alloctor_uninit());
  // Started again because the slab is shared by the whole test program.
  EXPECT_EQ(0, crosslink_alloctor_init());
}
