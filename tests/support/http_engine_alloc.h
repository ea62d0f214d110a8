// Test allocator for the byte queue and the engine: it checks that every
// released block was handed out with the size given back, counts live
// blocks, and can be told to refuse allocations.
#ifndef TESTS_HTTP_ENGINE_ALLOC_H
#define TESTS_HTTP_ENGINE_ALLOC_H

#include <gtest/gtest.h>

#include <stdlib.h>
#include <map>

#include "src/engine.h"

struct TrackingAlloc {
    std::map<void *, int> blocks;
    int allocations = 0;
    int frees = 0;
    bool refuse = false;

    ~TrackingAlloc() { EXPECT_TRUE(blocks.empty()) << blocks.size() << " blocks leaked"; }

    bool live(const void *p) const { return blocks.count(const_cast<void *>(p)) != 0; }

    static void *func(HTTP_MemoryFuncTag tag, void *ptr, int len, void *data)
    {
        TrackingAlloc *self = (TrackingAlloc *)data;
        if (tag == HTTP_MEMFUNC_MALLOC) {
            EXPECT_EQ(ptr, nullptr);
            if (self->refuse) return nullptr;
            void *p = malloc((size_t)len);
            self->blocks[p] = len;
            self->allocations++;
            return p;
        }
        if (!ptr) return nullptr;
        auto it = self->blocks.find(ptr);
        EXPECT_NE(it, self->blocks.end()) << "released a block that is not live";
        if (it != self->blocks.end()) {
            EXPECT_EQ(it->second, len) << "released with the wrong size";
            self->blocks.erase(it);
        }
        self->frees++;
        free(ptr);
        return nullptr;
    }
};

#endif
