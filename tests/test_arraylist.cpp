#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrelvaunty/util/arraylist.hpp"

namespace kv = kestrelvaunty;

namespace {

// Names from first to last along `next`, after checking every link of the
// chain in both directions against first, last and count.
std::vector<std::string> chain(const kv::ArrayList& table)
{
    std::vector<std::string> forward;
    const kv::ArrayListNode* previous = nullptr;
    for (const kv::ArrayListNode* node = table.first; node != nullptr; node = node->next) {
        // The checks here are EXPECT and not ASSERT because a fatal assertion can only return from
        // a void function, and this one has to give back the names.
        EXPECT_EQ(node->prev, previous) << "at " << node->name;
        forward.emplace_back(node->name);
        previous = node;
        // A `next` link that loops back would otherwise hang the test run. The largest table built
        // here has 50 entries, so 1000 is well out of reach of a correct chain.
        if (forward.size() > 1000) {
            ADD_FAILURE() << "chain does not end";
            break;
        }
    }
    // With no entries `previous` is still null, so this also demands a null `last` for an empty
    // table.
    EXPECT_EQ(table.last, previous);
    EXPECT_EQ(static_cast<size_t>(table.count), forward.size());

    std::vector<std::string> backward;
    // The walk may take one node more than the forward one did, then stops. After 3 names forward,
    // a looping or overlong `prev` chain ends at 4 names and fails the comparison below instead of
    // running on.
    for (const kv::ArrayListNode* node = table.last; node != nullptr && backward.size() <= forward.size();
         node = node->prev) {
        // Inserting at the front turns the last-to-first walk back into first-to-last order, so
        // both lists compare directly.
        backward.insert(backward.begin(), node->name);
    }
    EXPECT_EQ(backward, forward) << "prev links disagree with next links";
    return forward;
}

// A handler that returns a fixed value.
kv::HandlerFn returning(int value)
{
    // The number is captured by copy, so the handler stays valid after this function has returned.
    return [value](int, kv::JsonParser*) { return value; };
}

// An ordinary function, to show that a handler need not be a lambda. Its result depends on the id,
// so a wrong argument shows up: id 4 gives 40.
int plain_handler(int client_id, kv::JsonParser*)
{
    return client_id * 10;
}

// Gives a test an initialised, empty table and cleans it afterwards. TearDown runs also when the
// test has emptied the table itself, so cleaning has to work on an empty one.
class ArrayListTest : public ::testing::Test {
protected:
    void SetUp() override { kv::arraylist_ini(&table); }
    void TearDown() override { kv::arraylist_clean(&table); }

    // Adds the names in order with their index as handler result: {"a", "b"} gives 0 for "a" and 1
    // for "b".
    void fill(const std::vector<std::string>& names)
    {
        for (size_t i = 0; i < names.size(); ++i) {
            kv::arraylist_add(&table, names[i].c_str(), returning(static_cast<int>(i)));
        }
    }

    kv::ArrayList table;
};

TEST(ArrayListIni, EmptiesAnyRecord)
{
    kv::ArrayList table;
    // Fills the record with non-null garbage pointers, so initialisation has to overwrite the
    // fields without following them.
    std::memset(&table, 0xAB, sizeof table);
    kv::arraylist_ini(&table);
    EXPECT_EQ(table.first, nullptr);
    EXPECT_EQ(table.last, nullptr);
    EXPECT_EQ(table.count, 0);
}

TEST(ArrayListIni, ForgetsEntriesWithoutReleasingThem)
{
    kv::ArrayList table;
    kv::arraylist_ini(&table);
    kv::arraylist_add(&table, "a", returning(1));
    kv::arraylist_add(&table, "b", returning(2));
    // A copy of the record only: it points at the same two nodes. Without it they would be
    // unreachable after the next call and would leak.
    const kv::ArrayList kept = table;

    kv::arraylist_ini(&table);
    EXPECT_EQ(table.first, nullptr);
    EXPECT_EQ(table.count, 0);

    // The entries are still alive (the sanitizer would catch a use after
    // free); the caller that kept them can still look them up and clean them.
    kv::ArrayList orphan = kept;
    EXPECT_EQ(kv::arraylist_call(&orphan, "b", 0, nullptr), 2);
    kv::arraylist_clean(&orphan);
}

TEST_F(ArrayListTest, AddAppendsInOrderAndReturnsTheEntry)
{
    // A writable array, not a literal, so that the caller's text can change after the add: "move"
    // becomes "love" below, and the entry must not follow it.
    char name[] = "move";
    kv::ArrayListNode* entry = kv::arraylist_add(&table, name, returning(7));
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->name, "move");
    EXPECT_NE(entry->name, name) << "the table keeps its own copy";
    name[0] = 'l';
    EXPECT_EQ(kv::arraylist_search(&table, "move"), entry);
    EXPECT_EQ(kv::arraylist_search(&table, "love"), nullptr);

    kv::arraylist_add(&table, "shoot", returning(8));
    kv::arraylist_add(&table, "quit", returning(9));
    EXPECT_EQ(chain(table), (std::vector<std::string>{"move", "shoot", "quit"}));
}

TEST_F(ArrayListTest, AddingANameAgainReplacesItAndMovesItToTheEnd)
{
    kv::arraylist_add(&table, "a", returning(1));
    kv::arraylist_add(&table, "b", returning(2));
    kv::ArrayListNode* again = kv::arraylist_add(&table, "a", returning(3));
    EXPECT_EQ(chain(table), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(table.last, again);
    EXPECT_EQ(kv::arraylist_call(&table, "a", 0, nullptr), 3);

    // The order is now b, a, c. The three replacements that follow unlink a node at the front, in
    // the middle and at the end, where different neighbours have to be relinked.
    kv::arraylist_add(&table, "c", returning(4));
    kv::arraylist_add(&table, "b", returning(5));  // from the front
    EXPECT_EQ(chain(table), (std::vector<std::string>{"a", "c", "b"}));
    kv::arraylist_add(&table, "c", returning(6));  // from the middle
    EXPECT_EQ(chain(table), (std::vector<std::string>{"a", "b", "c"}));
    kv::arraylist_add(&table, "c", returning(7));  // already last
    EXPECT_EQ(chain(table), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(kv::arraylist_call(&table, "c", 0, nullptr), 7);
}

// The name may be the replaced entry's own copy, which the replacement
// releases: the new entry must have taken its copy first.
TEST_F(ArrayListTest, ANameTakenFromTheReplacedEntryStaysReadable)
{
    kv::arraylist_add(&table, "a", returning(1));
    kv::ArrayListNode* old = kv::arraylist_add(&table, "b", returning(2));
    // The old node is released during this call, so `old` must not be used after it; only `again`
    // is valid.
    kv::ArrayListNode* again = kv::arraylist_add(&table, old->name, returning(3));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(chain(table), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(kv::arraylist_call(&table, "b", 0, nullptr), 3);
}

TEST_F(ArrayListTest, ReplacingReleasesTheOldHandler)
{
    auto state = std::make_shared<int>(0);
    kv::arraylist_add(&table, "a", [state](int, kv::JsonParser*) { return *state; });
    // One owner is the local variable, the other the copy inside the stored handler; the temporary
    // lambda is already gone. Replacing the entry must bring the count back to 1.
    EXPECT_EQ(state.use_count(), 2);
    kv::arraylist_add(&table, "a", returning(1));
    EXPECT_EQ(state.use_count(), 1);
}

// One lookup and its outcome. The -1 serves twice: it selects the branch that expects no entry,
// and it is also what the call itself must return.
struct LookupCase {
    const char* name;
    int expected;  // handler result, -1 when nothing may be found
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LookupCase& c, std::ostream* os)
{
    *os << '"' << c.name << '"';
}

class ArrayListLookup : public ::testing::TestWithParam<LookupCase> {
protected:
    void SetUp() override
    {
        // The names are chosen to be confused easily: "move" comes before "movement" and is its
        // prefix, "Mo" differs from "mo" by case alone, and the empty name is a real entry that
        // must not match everything.
        kv::arraylist_ini(&table);
        kv::arraylist_add(&table, "move", returning(1));
        kv::arraylist_add(&table, "movement", returning(2));
        kv::arraylist_add(&table, "Mo", returning(3));
        kv::arraylist_add(&table, "", returning(4));
    }
    void TearDown() override { kv::arraylist_clean(&table); }
    kv::ArrayList table;
};

TEST_P(ArrayListLookup, MatchesTheWholeNameOnly)
{
    const LookupCase& c = GetParam();
    const kv::ArrayListNode* entry = kv::arraylist_search(&table, c.name);
    if (c.expected < 0) {
        EXPECT_EQ(entry, nullptr);
    } else {
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(entry->name, c.name);
    }
    // Runs in both branches. For "movement" it must give 2, not the 1 of the earlier "move"; for
    // "mov" it must give -1.
    EXPECT_EQ(kv::arraylist_call(&table, c.name, 0, nullptr), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Names, ArrayListLookup,
                         ::testing::Values(LookupCase{"move", 1}, LookupCase{"movement", 2}, LookupCase{"Mo", 3},
                                           LookupCase{"", 4}, LookupCase{"mov", -1},  // prefix of an entry
                                           LookupCase{"moves", -1},                   // an entry is its prefix
                                           LookupCase{"movementx", -1},               // longer than the longest
                                           LookupCase{"MOVE", -1},                    // case matters
                                           LookupCase{"mo", -1}, LookupCase{"M", -1}));

TEST_F(ArrayListTest, SearchInAnEmptyTableFindsNothing)
{
    EXPECT_EQ(kv::arraylist_search(&table, "a"), nullptr);
}

TEST_F(ArrayListTest, CallPassesItsArgumentsAndTheResult)
{
    int seen_id = 0;
    kv::JsonParser* seen_params = nullptr;
    // Captures locals by reference, which are gone when TearDown cleans the table. That holds only
    // as long as the handler isn't called after the test body.
    kv::arraylist_add(&table, "info", [&](int client_id, kv::JsonParser* params) {
        seen_id = client_id;
        seen_params = params;
        return 42;
    });
    kv::JsonParser parser{};
    EXPECT_EQ(kv::arraylist_call(&table, "info", 17, &parser), 42);
    EXPECT_EQ(seen_id, 17);
    EXPECT_EQ(seen_params, &parser);

    // The second call changes both arguments, so values left over from the first would be noticed.
    EXPECT_EQ(kv::arraylist_call(&table, "info", 3, nullptr), 42);
    EXPECT_EQ(seen_id, 3);
    EXPECT_EQ(seen_params, nullptr);

    kv::arraylist_add(&table, "plain", plain_handler);
    EXPECT_EQ(kv::arraylist_call(&table, "plain", 4, nullptr), 40);
}

TEST_F(ArrayListTest, CallWithoutAMatchingEntryCallsNothing)
{
    int calls = 0;
    EXPECT_EQ(kv::arraylist_call(&table, "a", 0, nullptr), -1) << "empty table";

    kv::arraylist_add(&table, "a", [&](int, kv::JsonParser*) { return ++calls; });
    EXPECT_EQ(kv::arraylist_call(&table, "b", 0, nullptr), -1);
    EXPECT_EQ(kv::arraylist_call(&table, "A", 0, nullptr), -1);
    EXPECT_EQ(calls, 0);
}

TEST_F(ArrayListTest, AHandlerReturningMinusOneLooksLikeNoHandler)
{
    kv::arraylist_add(&table, "a", returning(-1));
    EXPECT_EQ(kv::arraylist_call(&table, "a", 0, nullptr), kv::arraylist_call(&table, "zzz", 0, nullptr));
}

TEST_F(ArrayListTest, AnEmptyHandlerCountsAsNoHandler)
{
    // The name is in the table, so the -1 comes from the empty handler and not from a failed
    // lookup.
    kv::arraylist_add(&table, "a", kv::HandlerFn{});
    EXPECT_EQ(kv::arraylist_call(&table, "a", 0, nullptr), -1);
}

TEST_F(ArrayListTest, AnExceptionOfTheHandlerStopsAtTheCallAsMinusOne)
{
    // The `-> int` is needed: a lambda that only throws would be deduced to return void.
    kv::arraylist_add(&table, "std", [](int, kv::JsonParser*) -> int { throw std::runtime_error("boom"); });
    // An int isn't derived from `std::exception`, so catching that type alone would let this one
    // through.
    kv::arraylist_add(&table, "other", [](int, kv::JsonParser*) -> int { throw 7; });
    EXPECT_EQ(kv::arraylist_call(&table, "std", 0, nullptr), -1);
    EXPECT_EQ(kv::arraylist_call(&table, "other", 0, nullptr), -1);
    EXPECT_EQ(chain(table), (std::vector<std::string>{"std", "other"}));  // the table is untouched
}

// `rest` holds the names left after removing `name`, in table order. `label` becomes part of the
// test's name, where googletest takes only letters, digits and underscores.
struct RemoveCase {
    const char* label;
    const char* name;
    std::vector<std::string> rest;
};

void PrintTo(const RemoveCase& c, std::ostream* os)
{
    *os << c.label;
}

class ArrayListRemove : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(ArrayListRemove, KeepsTheChainIntactBothWays)
{
    const RemoveCase& c = GetParam();
    kv::ArrayList table;
    kv::arraylist_ini(&table);
    kv::arraylist_add(&table, "first", returning(1));
    kv::arraylist_add(&table, "middle", returning(2));
    kv::arraylist_add(&table, "last", returning(3));

    EXPECT_EQ(kv::arraylist_remove(&table, c.name), 1);
    EXPECT_EQ(chain(table), c.rest);
    EXPECT_EQ(kv::arraylist_search(&table, c.name), nullptr);

    // The chain stays usable: appending links after whatever is last now.
    kv::arraylist_add(&table, "new", returning(4));
    std::vector<std::string> grown = c.rest;
    grown.emplace_back("new");
    EXPECT_EQ(chain(table), grown);
    kv::arraylist_clean(&table);
}

INSTANTIATE_TEST_SUITE_P(Positions, ArrayListRemove,
                         ::testing::Values(RemoveCase{"First", "first", {"middle", "last"}},
                                           RemoveCase{"Middle", "middle", {"first", "last"}},
                                           RemoveCase{"Last", "last", {"first", "middle"}}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ArrayListTest, RemoveOfAnAbsentNameChangesNothing)
{
    fill({"a", "b"});
    EXPECT_EQ(kv::arraylist_remove(&table, "c"), 0);
    EXPECT_EQ(kv::arraylist_remove(&table, "ab"), 0);
    EXPECT_EQ(chain(table), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ArrayListTest, RemovingTheOnlyEntryEmptiesTheTable)
{
    fill({"only"});
    EXPECT_EQ(kv::arraylist_remove(&table, "only"), 1);
    EXPECT_EQ(table.first, nullptr);
    EXPECT_EQ(table.last, nullptr);
    EXPECT_EQ(table.count, 0);
    EXPECT_EQ(kv::arraylist_remove(&table, "only"), 0);
}

TEST_F(ArrayListTest, DeleteUnlinksTheGivenEntry)
{
    fill({"a", "b", "c"});
    kv::arraylist_delete(&table, kv::arraylist_search(&table, "b"));
    EXPECT_EQ(chain(table), (std::vector<std::string>{"a", "c"}));
    // From a, c this takes the tail first; "a" is then first and last at once, so the next delete
    // has to clear both ends.
    kv::arraylist_delete(&table, table.last);
    kv::arraylist_delete(&table, table.first);
    EXPECT_EQ(chain(table), std::vector<std::string>{});
    EXPECT_EQ(table.first, nullptr);
}

TEST_F(ArrayListTest, DeleteOnAnEmptyTableTouchesNothing)
{
    // Not an entry of any table: releasing it would be caught by the sanitizer.
    kv::ArrayListNode stranger{nullptr, returning(0), nullptr, nullptr};
    kv::arraylist_delete(&table, &stranger);
    EXPECT_EQ(table.count, 0);
    EXPECT_EQ(table.first, nullptr);
}

TEST_F(ArrayListTest, CleanReleasesEveryEntryAndLeavesTheTableReusable)
{
    auto state = std::make_shared<int>(5);
    for (int i = 0; i < 50; ++i) {
        const std::string name = "h" + std::to_string(i);
        // `name` dies at the end of each round, so the entries depend on the table's own copies of
        // the text.
        kv::arraylist_add(&table, name.c_str(), [state](int, kv::JsonParser*) { return *state; });
    }
    EXPECT_EQ(table.count, 50);
    // 50 captured copies and the local one.
    EXPECT_EQ(state.use_count(), 51);

    kv::arraylist_clean(&table);
    EXPECT_EQ(state.use_count(), 1) << "every handler was destroyed";
    EXPECT_EQ(table.first, nullptr);
    EXPECT_EQ(table.last, nullptr);
    EXPECT_EQ(table.count, 0);

    // No new arraylist_ini needed.
    kv::arraylist_add(&table, "again", returning(1));
    EXPECT_EQ(chain(table), std::vector<std::string>{"again"});
}

TEST_F(ArrayListTest, CleanOnAnEmptyTableDoesNothing)
{
    kv::arraylist_clean(&table);
    kv::arraylist_clean(&table);
    EXPECT_EQ(table.first, nullptr);
    EXPECT_EQ(table.count, 0);
}

TEST(ArrayListStatic, AZeroFilledTableIsEmpty)
{
    // Static storage is zeroed before use, which stands in for `arraylist_ini`. The table also
    // outlives the test, so the clean at the end is what lets a repeated run in the same process
    // find it empty again.
    static kv::ArrayList table;
    EXPECT_EQ(kv::arraylist_call(&table, "a", 0, nullptr), -1);
    kv::arraylist_add(&table, "a", returning(1));
    EXPECT_EQ(kv::arraylist_call(&table, "a", 0, nullptr), 1);
    kv::arraylist_clean(&table);
}

}  // namespace
