/*
 * Tests the list that holds image_id:image_file_name inputs, which the functions keep as
 * process-wide state rather than taking it as an argument. After init, each accepted push fills
 * the blank tail node and appends a fresh blank one, and find_file_name_by_id walks from the root
 * to the first node with a matching id. Refused text, a push with no root and each failed
 * allocation are checked by their exact stderr line, captured with FdCapture. Fixtures init before
 * each test and destroy after, so no test sees another's entries.
 */
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "fault.h"
#include "kiptor.h"

namespace {

class InputFileList : public ::testing::Test {
protected:
    // Init must succeed before any push, and TearDown destroys the list so the next test's init
    // starts from nothing.
    void SetUp() override { ASSERT_EQ(kiptor_init_input_file_list(), 0); }
    void TearDown() override { kiptor_destroy_input_file_list(); }
};

// One accepted text, with the id and name the filled node must then carry.
struct GoodEntry {
    const char *text;
    int id;
    const char *name;
};

class AcceptedEntry : public InputFileList, public ::testing::WithParamInterface<GoodEntry> {};

// After a single push the list is exactly two nodes: the root holding the entry, then a blank node
// with id 0, no name and no next. A good entry logs nothing.
TEST_P(AcceptedEntry, FillsTheBlankNodeAndAppendsAFreshOne)
{
    const GoodEntry &entry = GetParam();
    FdCapture log(2);
    ASSERT_EQ(kiptor_push_input_to_file_list(entry.text), 0);
    EXPECT_EQ(log.text(), "");

    const input_file_node *root = kiptor_input_file_list();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->id, entry.id);
    ASSERT_NE(root->name, nullptr);
    EXPECT_STREQ(root->name, entry.name);
    ASSERT_NE(root->next, nullptr);
    EXPECT_EQ(root->next->id, 0);
    EXPECT_EQ(root->next->name, nullptr);
    EXPECT_EQ(root->next->next, nullptr);
    EXPECT_STREQ(find_file_name_by_id(entry.id), entry.name);
}

// The text is split at its first colon only, so "2:a:b" keeps the name "a:b". An empty name is
// accepted, a leading space and a sign before the digits are tolerated, anything after the digits
// is dropped (" 7x" gives 7), and nine digits still fit.
INSTANTIATE_TEST_SUITE_P(EntryForms, AcceptedEntry,
                         ::testing::Values(GoodEntry{"1:/dev/block/a", 1, "/dev/block/a"},
                                           GoodEntry{"2:a:b", 2, "a:b"},
                                           GoodEntry{"1:", 1, ""},
                                           GoodEntry{" 7x:/dev/block/b", 7, "/dev/block/b"},
                                           GoodEntry{"-1:/p", -1, "/p"},
                                           GoodEntry{"999999999:/p", 999999999, "/p"},
                                           GoodEntry{"+2:/p", 2, "/p"}));

// One refused text, with the whole stderr it must produce.
struct BadEntry {
    const char *text;
    const char *log;
};

class RefusedEntry : public InputFileList, public ::testing::WithParamInterface<BadEntry> {};

// A refused push returns 1 and writes exactly the expected line.
TEST_P(RefusedEntry, LogsItsLineAndFails)
{
    FdCapture log(2);
    EXPECT_EQ(kiptor_push_input_to_file_list(GetParam().text), 1);
    EXPECT_EQ(log.text(), GetParam().log);
    EXPECT_EQ(find_file_name_by_id(0), nullptr);
}

// Text with no colon gives the first message, and a colon with a bad id part gives the second. The
// trailing space before the newline in the second is part of the expected text.
#define NOT_IN_FORM                                                                      \
    "E/kiptor: ERROR: function: kiptor_push_input_to_file_list:219 Input not in the form " \
    "<image_id:image_file_name>\n"
#define NOT_OF_FORM                                                                      \
    "E/kiptor: ERROR: function: kiptor_push_input_to_file_list:228 Input not of the form " \
    "<image_id:image_file_name> \n"

// A zero, empty or non-numeric id is refused, while "-1" and "+2" above are accepted.
INSTANTIATE_TEST_SUITE_P(EntryForms, RefusedEntry,
                         ::testing::Values(BadEntry{"/dev/block/a", NOT_IN_FORM},
                                           BadEntry{"", NOT_IN_FORM},
                                           BadEntry{"0:/p", NOT_OF_FORM},
                                           BadEntry{"x:/p", NOT_OF_FORM},
                                           BadEntry{":/p", NOT_OF_FORM},
                                           // ten characters: refused, never cut to "000000000"
                                           BadEntry{"0000000001:/p", NOT_OF_FORM},
                                           BadEntry{"1234567891:/p", NOT_OF_FORM}));

// A repeated id is still appended, so 1:/first, 2:/other and 1:/second give four nodes (three
// entries and the blank tail), yet a lookup of id 1 returns the earlier name.
TEST_F(InputFileList, FirstEntryOfAnIdWinsAndMissingIdsGiveNone)
{
    EXPECT_EQ(find_file_name_by_id(1), nullptr);
    ASSERT_EQ(kiptor_push_input_to_file_list("1:/first"), 0);
    ASSERT_EQ(kiptor_push_input_to_file_list("2:/other"), 0);
    ASSERT_EQ(kiptor_push_input_to_file_list("1:/second"), 0);
    EXPECT_STREQ(find_file_name_by_id(1), "/first");
    EXPECT_STREQ(find_file_name_by_id(2), "/other");
    EXPECT_EQ(find_file_name_by_id(3), nullptr);
    EXPECT_EQ(find_file_name_by_id(0), nullptr);  // the blank node is never compared

    int nodes = 0;
    for (const input_file_node *n = kiptor_input_file_list(); n; n = n->next)
        ++nodes;
    EXPECT_EQ(nodes, 4);
}

// Destroy is silent and leaves no root, so a later push fails with its own message, and a second
// destroy does nothing.
TEST_F(InputFileList, DestroyLogsNothingThenPushFindsNoRoot)
{
    ASSERT_EQ(kiptor_push_input_to_file_list("1:/a"), 0);
    {
        FdCapture log(2);
        kiptor_destroy_input_file_list();
        EXPECT_EQ(log.text(), "");
    }
    EXPECT_EQ(kiptor_input_file_list(), nullptr);
    FdCapture log(2);
    EXPECT_EQ(kiptor_push_input_to_file_list("1:/a"), 1);
    EXPECT_EQ(log.text(), "E/kiptor: ERROR: function: kiptor_push_input_to_file_list:205 List "
                          "root not initialized\n");
    kiptor_destroy_input_file_list();  // no root: nothing to free
    EXPECT_EQ(kiptor_input_file_list(), nullptr);
}

// One allocation to fail: the call, the size the fault rule matches, whether it is init or a push
// that meets it, and the expected log line.
struct AllocationFailure {
    FaultCall call;
    size_t size;
    bool at_init;
    const char *log;
};

// SetUp does not init here, since the at_init rows need init itself to be the call that fails.
class ListAllocationFailure : public ::testing::TestWithParam<AllocationFailure> {
protected:
    void TearDown() override { kiptor_destroy_input_file_list(); }
};

// For push rows the fault is armed only after a successful init, so only the allocation under test
// fails.
TEST_P(ListAllocationFailure, ReportsTheSystemText)
{
    const AllocationFailure &c = GetParam();
    if (!c.at_init) {
        ASSERT_EQ(kiptor_init_input_file_list(), 0);
    }
    FdCapture log(2);
    ScopedFault fault(fault_rule(c.call, 0, true, 0, c.size));
    int result = c.at_init ? kiptor_init_input_file_list() : kiptor_push_input_to_file_list("1:/a");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(log.text(), c.log);
}

// The first two rows fail calloc of one node, at init and at a push; the third fails a 5-byte
// malloc during the push of "1:/a".
INSTANTIATE_TEST_SUITE_P(
    Rows, ListAllocationFailure,
    ::testing::Values(
        AllocationFailure{FaultCall::calloc, sizeof(input_file_node), true,
                          "E/kiptor: ERROR: function: kiptor_init_input_file_list:125 Memory "
                          "allocation failure: Cannot allocate memory\n"},
        AllocationFailure{FaultCall::calloc, sizeof(input_file_node), false,
                          "E/kiptor: ERROR: function: kiptor_push_input_to_file_list:211 Memory "
                          "allocation failure: Cannot allocate memory\n"},
        AllocationFailure{FaultCall::malloc, 5, false,
                          "E/kiptor: ERROR: function: kiptor_push_input_to_file_list:236 Memory "
                          "allocation failure: Cannot allocate memory\n"}));

}  // namespace
