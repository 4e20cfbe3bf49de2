// Failures that a machine seldom gives on its own: allocations that fail and
// reads that come back short. This suite is linked with the allocator and
// read(2) wrapped (-Wl,--wrap, see tests/CMakeLists.txt), the library's own
// calls included, so that a test can make exactly one of them fail or cut
// every read short, on its own thread only.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "kestrelvaunty/json/json_encoder.hpp"
#include "kestrelvaunty/util/arraylist.hpp"
#include "kestrelvaunty/util/file.hpp"
#include "support/capture.hpp"
#include "support/text.hpp"

namespace kv = kestrelvaunty;

namespace {

// Allocations of this thread while a Faults scope lives: how many, and the
// number of the one that fails (-1: none).
thread_local bool watching = false;
thread_local long allocations = 0;
thread_local long failing = -1;
// While positive, every read(2) of this thread gives at most this many bytes.
thread_local size_t read_limit = 0;

bool allocation_fails()
{
    if (!watching) {
        return false;
    }
    return allocations++ == failing;
}

// Counts this thread's allocations while it lives, and fails the one
// numbered `fail_at` (from 0), when given.
class Faults {
public:
    explicit Faults(long fail_at = -1)
    {
        allocations = 0;
        failing = fail_at;
        watching = true;
    }
    ~Faults() { stop(); }
    Faults(const Faults&) = delete;
    Faults& operator=(const Faults&) = delete;

    void stop() { watching = false; }
    long count() const { return allocations; }
    // True when the failing allocation was reached.
    bool struck() const { return failing >= 0 && allocations > failing; }
};

// Cuts every read of this thread to `limit` bytes while it lives.
class ShortReads {
public:
    explicit ShortReads(size_t limit) { read_limit = limit; }
    ~ShortReads() { read_limit = 0; }
    ShortReads(const ShortReads&) = delete;
    ShortReads& operator=(const ShortReads&) = delete;
};

}  // namespace

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
char* __real_strdup(const char* text);
ssize_t __real_read(int fd, void* buffer, size_t size);

void* __wrap_malloc(size_t size)
{
    return allocation_fails() ? nullptr : __real_malloc(size);
}
void* __wrap_calloc(size_t count, size_t size)
{
    return allocation_fails() ? nullptr : __real_calloc(count, size);
}
void* __wrap_realloc(void* block, size_t size)
{
    return allocation_fails() ? nullptr : __real_realloc(block, size);
}
char* __wrap_strdup(const char* text)
{
    return allocation_fails() ? nullptr : __real_strdup(text);
}
ssize_t __wrap_read(int fd, void* buffer, size_t size)
{
    return __real_read(fd, buffer, read_limit > 0 && size > read_limit ? read_limit : size);
}
}

// The program's operator new goes through the wrapped malloc, so that the
// library's `new` fails too.
void* operator new(std::size_t size)
{
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void operator delete(void* block) noexcept
{
    std::free(block);
}
void operator delete[](void* block) noexcept
{
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept
{
    std::free(block);
}

namespace {

std::vector<std::string> fragments(const kv::JsonEncoder& encoder)
{
    std::vector<std::string> texts;
    for (const kv::EncoderNode* node = encoder.first; node != nullptr; node = node->next) {
        texts.emplace_back(node->text);
    }
    return texts;
}

}  // namespace

// The faults themselves: only the numbered allocation fails, reads are cut.
TEST(Faults, FailTheNumberedAllocationAndCutReads)
{
    // Through a pointer, so that the compiler keeps the calls.
    void* (*volatile allocate)(size_t) = std::malloc;
    Faults faults(1);
    void* first = allocate(8);
    void* second = allocate(8);
    void* third = allocate(8);
    faults.stop();
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(faults.count(), 3);
    std::free(first);
    std::free(third);

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "0123456789", 10), 10);
    char buffer[10];
    {
        ShortReads reads(3);
        EXPECT_EQ(::read(ends[0], buffer, sizeof buffer), 3);
    }
    EXPECT_EQ(::read(ends[0], buffer, sizeof buffer), 7);
    ::close(ends[0]);
    ::close(ends[1]);
}

// Every add that runs out of memory leaves the encoder failed: it encodes to
// null instead of an object without that member, takes no more members, and
// is whole again once cleaned.
TEST(EncoderOutOfMemory, AnAddThatFailsFailsTheEncoder)
{
    struct Case {
        const char* name;
        std::function<void(kv::JsonEncoder*)> add;
    };
    kv::JsonEncoder inner;
    kv::ini_encoder(&inner);
    kv::add_integer(&inner, "in", 1);
    const Case cases[] = {
        {"add_string", [](kv::JsonEncoder* e) { kv::add_string(e, "s", "texte"); }},
        {"add_number", [](kv::JsonEncoder* e) { kv::add_number(e, "n", 2, 1.5); }},
        {"add_integer", [](kv::JsonEncoder* e) { kv::add_integer(e, "i", 7); }},
        {"add_boolean", [](kv::JsonEncoder* e) { kv::add_boolean(e, "b", 1); }},
        {"add_array", [](kv::JsonEncoder* e) { kv::add_array(e, "a", "[1, 2]"); }},
        {"add_object", [&inner](kv::JsonEncoder* e) { kv::add_object(e, "o", inner); }},
        {"add_value", [](kv::JsonEncoder* e) { kv::add_value(e, "\"v\": 1"); }},
        {"add_node", [](kv::JsonEncoder* e) { kv::add_node(e, "\"w\": 2"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kv::JsonEncoder encoder;
        kv::ini_encoder(&encoder);
        kv::add_integer(&encoder, "avant", 1);
        {
            Faults faults(0);
            c.add(&encoder);
            EXPECT_TRUE(faults.struck());
        }
        EXPECT_EQ(json_encode(&encoder), nullptr);
        EXPECT_EQ(json_encode_framed(&encoder, "POST x\n", "\n"), nullptr);
        kv::add_integer(&encoder, "apres", 2);
        EXPECT_EQ(fragments(encoder), std::vector<std::string>{"\"avant\": 1"});
        EXPECT_EQ(json_encode(&encoder), nullptr);

        // A failed inner encoder fails the object it is added to.
        kv::JsonEncoder outer;
        kv::ini_encoder(&outer);
        kv::add_object(&outer, "o", encoder);
        EXPECT_EQ(json_encode(&outer), nullptr);
        kv::clean_json_encoder(&outer);

        kv::clean_json_encoder(&encoder);
        EXPECT_EQ(encoder.length, 0);
        kv::add_integer(&encoder, "apres", 2);
        EXPECT_EQ(kvtest::take(json_encode(&encoder)).value_or("<null>"), "{\"apres\": 2}");
        kv::clean_json_encoder(&encoder);
    }
    kv::clean_json_encoder(&inner);
}

// The object is sized from what the adds recorded, add_node fragments
// included: a framed encode allocates once, wherever such a fragment stands.
TEST(EncoderAllocations, AFramedEncodeAllocatesOnce)
{
    struct Case {
        const char* name;
        std::function<void(kv::JsonEncoder*)> fill;
        const char* expected;
    };
    const Case cases[] = {
        {"empty", [](kv::JsonEncoder*) {}, "N\n{}\n"},
        {"counted members",
         [](kv::JsonEncoder* e) {
             kv::add_integer(e, "code", 200);
             kv::add_string(e, "etat", "ok");
         },
         "N\n{\"code\": 200, \"etat\": \"ok\"}\n"},
        {"uncounted first, between and last",
         [](kv::JsonEncoder* e) {
             kv::add_node(e, "\"long\": \"an uncounted fragment longer than the rest\"");
             kv::add_integer(e, "a", 1);
             kv::add_node(e, "\"b\": 2");
         },
         "N\n{\"long\": \"an uncounted fragment longer than the rest\", \"a\": 1, \"b\": 2}\n"},
        {"uncounted only", [](kv::JsonEncoder* e) { kv::add_node(e, "\"only\": true"); }, "N\n{\"only\": true}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kv::JsonEncoder encoder;
        kv::ini_encoder(&encoder);
        c.fill(&encoder);
        Faults faults;
        char* text = kv::json_encode_framed(&encoder, "N\n", "\n");
        faults.stop();
        EXPECT_EQ(faults.count(), 1);
        EXPECT_EQ(kvtest::take(text).value_or("<null>"), c.expected);
        kv::clean_json_encoder(&encoder);
    }
}

// A copy of the record taken before later adds shares their nodes: its walk
// goes past its own `last`, and its text still holds everything it reaches.
TEST(EncoderAllocations, AnOlderCopyOfTheRecordStillEncodesWhole)
{
    kv::JsonEncoder encoder;
    kv::ini_encoder(&encoder);
    kv::add_integer(&encoder, "a", 1);
    const kv::JsonEncoder older = encoder;
    kv::add_string(&encoder, "b", "a member added after the copy was taken");
    EXPECT_EQ(kvtest::take(kv::json_encode(&older)).value_or("<null>"),
              "{\"a\": 1, \"b\": \"a member added after the copy was taken\"}");
    kv::clean_json_encoder(&encoder);
}

// Whichever allocation fails, arraylist_add gives null and leaves the table
// as it was, the entry of the same name and its handler included.
TEST(ArrayListOutOfMemory, AddLeavesTheTableAsItWas)
{
    kv::ArrayList table;
    kv::arraylist_ini(&table);
    kv::arraylist_add(&table, "a", [](int, kv::JsonParser*) { return 1; });
    kv::arraylist_add(&table, "b", [](int, kv::JsonParser*) { return 2; });
    bool added = false;
    for (long fail_at = 0; !added && fail_at < 20; ++fail_at) {
        SCOPED_TRACE(fail_at);
        kv::ArrayListNode* entry = nullptr;
        bool struck = false;
        {
            // The handler is built outside the watched call: it is the
            // caller's, whatever happens inside.
            kv::HandlerFn handler = [](int, kv::JsonParser*) { return 3; };
            Faults faults(fail_at);
            entry = kv::arraylist_add(&table, "a", std::move(handler));
            struck = faults.struck();
        }
        if (!struck) {
            ASSERT_NE(entry, nullptr);
            added = true;
            break;
        }
        EXPECT_EQ(entry, nullptr);
        ASSERT_EQ(table.count, 2);
        EXPECT_STREQ(table.first->name, "a");
        EXPECT_STREQ(table.last->name, "b");
        EXPECT_EQ(kv::arraylist_call(&table, "a", 0, nullptr), 1);
    }
    EXPECT_TRUE(added);
    ASSERT_EQ(table.count, 2);
    EXPECT_STREQ(table.first->name, "b");
    EXPECT_EQ(kv::arraylist_call(&table, "a", 0, nullptr), 3);
    kv::arraylist_clean(&table);
}

// Whichever allocation of a listing fails, it gives null with the count -1,
// writes no report and keeps nothing allocated (the leak checker tells).
TEST(FileListOutOfMemory, GivesNullAndMinusOne)
{
    kvtest::TempDir dir;
    for (const char* name : {"a", "b", "c", ".hidden"}) {
        dir.write(name, name);
    }
    using Listing = char** (*)(const char*, int*);
    for (const Listing list : {Listing{kv::file_list}, Listing{kv::file_list_all}}) {
        const int expected_count = list == kv::file_list ? 3 : 4;
        bool listed = false;
        for (long fail_at = 0; !listed && fail_at < 20; ++fail_at) {
            SCOPED_TRACE(fail_at);
            int count = 99;
            char** names = nullptr;
            bool struck = false;
            kvtest::FdCapture err(2);
            {
                Faults faults(fail_at);
                names = list(dir.path().c_str(), &count);
                struck = faults.struck();
            }
            EXPECT_EQ(err.finish(), "");
            if (!struck) {
                ASSERT_NE(names, nullptr);
                EXPECT_EQ(count, expected_count);
                for (int i = 0; i < count; ++i) {
                    std::free(names[i]);
                }
                std::free(names);
                listed = true;
                break;
            }
            EXPECT_EQ(names, nullptr);
            EXPECT_EQ(count, -1);
        }
        EXPECT_TRUE(listed);
    }
}

// A read may give fewer bytes than asked: the content is read to its end.
TEST(FileContentShortReads, ReadsTheWholeFile)
{
    kvtest::TempDir dir;
    std::string content;
    for (int i = 0; i < 300; ++i) {
        content += "ligne " + std::to_string(i) + "\n";
    }
    const std::string path = dir.write("map.txt", content).string();
    for (const size_t limit : {size_t{1}, size_t{7}, size_t{4096}}) {
        SCOPED_TRACE(limit);
        char* text = nullptr;
        {
            ShortReads reads(limit);
            text = kv::file_get_content(path.c_str());
        }
        EXPECT_EQ(kvtest::take(text).value_or("<null>"), content);
    }
}

TEST(FileContentOutOfMemory, GivesNullWithoutAReport)
{
    kvtest::TempDir dir;
    const std::string path = dir.write("map.txt", "contenu").string();
    kvtest::FdCapture err(2);
    char* text = nullptr;
    {
        Faults faults(0);
        text = kv::file_get_content(path.c_str());
    }
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(err.finish(), "");
}
