#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "RadiusExit.h"

// The block is handed to code built by other compilers: its layout is this platform's natural
// one, the same for C and C++.
TEST(ExitParameterBlockLayout, NaturalLp64Offsets) {
    static_assert(sizeof(void*) == 8 && sizeof(int) == 4, "layout checked for LP64");
    struct Field {
        const char* name;
        size_t offset;
        size_t expected;
    } fields[] = {
        {"receivedPacket.data", offsetof(ExitParameterBlock, receivedPacket.data), 0},
        {"receivedPacket.length", offsetof(ExitParameterBlock, receivedPacket.length), 8},
        {"responsePacket.data", offsetof(ExitParameterBlock, responsePacket.data), 16},
        {"responsePacket.length", offsetof(ExitParameterBlock, responsePacket.length), 24},
        {"nasAddress", offsetof(ExitParameterBlock, nasAddress), 32},
        {"nasVendorId", offsetof(ExitParameterBlock, nasVendorId), 40},
        {"userID", offsetof(ExitParameterBlock, userID), 48},
        {"userName", offsetof(ExitParameterBlock, userName), 56},
        {"realm", offsetof(ExitParameterBlock, realm), 64},
        {"returnCode", offsetof(ExitParameterBlock, returnCode), 72},
        {"errorText", offsetof(ExitParameterBlock, errorText), 80},
        {"dbConnection", offsetof(ExitParameterBlock, dbConnection), 88},
        {"sizeof", sizeof(ExitParameterBlock), 96},
    };

    // What a C customer library compiled against the public header sees.
    void* lib = dlopen(RAD_EXIT_LIB_EXIT_PROBE, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto* fromC = static_cast<const size_t*>(dlsym(lib, "probeLayout"));
    ASSERT_NE(fromC, nullptr);

    for (size_t i = 0; i < std::size(fields); ++i) {
        EXPECT_EQ(fields[i].offset, fields[i].expected) << fields[i].name;
        EXPECT_EQ(fromC[i], fields[i].offset) << fields[i].name << " differs between C and C++";
    }
    // The pointer fields hold real pointers of this platform.
    EXPECT_EQ(sizeof(ExitParameterBlock::nasAddress), sizeof(void*));
    EXPECT_EQ(sizeof(ExitParameterBlock::dbConnection), sizeof(void*));
    EXPECT_EQ(sizeof(ExitParameterBlock::returnCode), 4u);
}

TEST(ExitBufferStore, AssignCopiesExactlyAndSelfAssignOnlyShortens) {
    ExitBuffer view{};
    {
        ExitBufferStore store(view);
        EXPECT_FALSE(store.usable());  // nothing held

        std::string packet(40, 'a');
        store.assign(packet.data(), int(packet.size()));
        ASSERT_NE(view.data, nullptr);
        EXPECT_NE(view.data, packet.data());
        EXPECT_EQ(view.length, 40);
        EXPECT_EQ(store.allocated(), 40);
        EXPECT_EQ(std::string(view.data, 40), packet);
        EXPECT_TRUE(store.usable());

        // The buffer itself: a shorter length is taken, a longer one is not.
        char* same = view.data;
        store.assign(same, 24);
        EXPECT_EQ(view.data, same);
        EXPECT_EQ(view.length, 24);
        store.assign(same, 41);
        EXPECT_EQ(view.length, 24);
        EXPECT_EQ(store.allocated(), 40);

        // New contents replace the old buffer.
        std::string other(30, 'b');
        store.assign(other.data(), 30);
        EXPECT_EQ(view.length, 30);
        EXPECT_EQ(std::string(view.data, 30), other);

        // Lengths a routine might leave: only 20..allocated (and at most 4096) are usable.
        struct {
            int length;
            bool usable;
        } cases[] = {{19, false}, {20, true}, {30, true}, {31, false}, {-1, false}, {0, false}};
        for (auto c : cases) {
            view.length = c.length;
            EXPECT_EQ(store.usable(), c.usable) << c.length;
        }
        view.length = 30;
        // A routine that repoints the buffer hands back nothing.
        char foreign[30] = {};
        char* mine = view.data;
        view.data = foreign;
        EXPECT_FALSE(store.usable());
        view.data = mine;

        std::string big(5000, 'c');
        store.assign(big.data(), 5000);
        EXPECT_FALSE(store.usable());  // above the RADIUS maximum of 4096
        store.assign(big.data(), 4096);
        EXPECT_TRUE(store.usable());

        store.assign(nullptr, 0);
        EXPECT_EQ(view.data, nullptr);
        EXPECT_EQ(view.length, 0);
    }
    EXPECT_EQ(view.data, nullptr);  // released with the store
}
