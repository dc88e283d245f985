// kiptor-inspect's command line: kiptor's options reach kiptor's own option
// code in every form kiptor's parse takes, and the inspector's own options
// take none of kiptor's abbreviations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <getopt.h>
#include <string.h>

#include <string>
#include <vector>

#include "kiptor.h"
#include "kiptor_inspect.h"
#include "kiptor_run.h"

namespace {

using ::testing::HasSubstr;

// What kiptor's settings and input file list hold.
struct Taken {
    std::string destination;
    std::string oem_data_path;
    std::vector<std::string> entries;  // "id:path"
    bool operator==(const Taken &o) const
    {
        return destination == o.destination && oem_data_path == o.oem_data_path && entries == o.entries;
    }
};

std::ostream &operator<<(std::ostream &os, const Taken &t)
{
    os << "-d " << t.destination << " -o " << t.oem_data_path;
    for (const std::string &e : t.entries)
        os << " -b " << e;
    return os;
}

Taken taken_now()
{
    Taken t{kiptor_destination(), kiptor_oem_data_path(), {}};
    for (const input_file_node *n = kiptor_input_file_list(); n != nullptr && n->next != nullptr; n = n->next)
        t.entries.push_back(std::to_string(n->id) + ":" + n->name);
    return t;
}

std::vector<char *> argv_of(std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return argv;
}

void fresh_settings()
{
    kiptor_destroy_input_file_list();
    ASSERT_EQ(kiptor_init_input_file_list(), 0);
    kiptor_default_settings();
}

// What kiptor's own parse (kiptor's main loop, without its echo) takes from
// args; empty when it refuses them.
bool kiptor_takes(std::vector<std::string> args, Taken *taken)
{
    fresh_settings();
    args.insert(args.begin(), "kiptor");
    std::vector<char *> argv = argv_of(args);
    optind = 0;
    opterr = 0;
    int option;
    while ((option = getopt_long(static_cast<int>(args.size()), argv.data(), KIPTOR_SHORT_OPTIONS,
                                 kiptor_long_options, nullptr)) != -1)
        if (option == '?' || kiptor_take_option(option, optarg) != 0)
            return false;
    *taken = taken_now();
    return true;
}

// inspect_parse_options over args (with the program name put first; the
// options point into them): its result, the options, kiptor's state.
int inspector_takes(std::vector<std::string> &args, inspect_options *options, Taken *taken)
{
    fresh_settings();
    args.insert(args.begin(), "kiptor-inspect");
    std::vector<char *> argv = argv_of(args);
    int parsed = inspect_parse_options(static_cast<int>(args.size()), argv.data(), options);
    *taken = taken_now();
    return parsed;
}

// Each prefix of each of kiptor's long options, "--p=VALUE" and "--p VALUE":
// the inspector takes what kiptor takes, as the same option.
TEST(InspectOptions, EveryPrefixOfKiptorsLongOptionsIsKiptors)
{
    const char *values[] = {"m2a", "1:/dev/block/p1", "/data/x.mbn", "2:/dev/block/p2"};
    int rows = 0;
    for (const struct option *o = kiptor_long_options; o->name != nullptr; ++o) {
        std::string value = o->val == 'd' ? values[0] : o->val == 'b' ? values[1] : o->val == 'o' ? values[2] : values[3];
        for (size_t length = 1; length <= strlen(o->name); ++length) {
            std::string prefix = "--" + std::string(o->name, length);
            for (std::vector<std::string> args : {std::vector<std::string>{prefix + "=" + value},
                                                  std::vector<std::string>{prefix, value}}) {
                if (o->val != 'd')  // a direction, so that the plan is of one flow
                    args.insert(args.end(), {"-d", "a2m"});
                std::string label = args[0];
                Taken expected, got;
                ASSERT_TRUE(kiptor_takes(args, &expected)) << label;
                inspect_options options;
                EXPECT_EQ(inspector_takes(args, &options, &got), 0) << label;
                EXPECT_EQ(got, expected) << label;
                EXPECT_EQ(options.plan, 1) << label;
                EXPECT_EQ(options.json, 0) << label;
                EXPECT_EQ(options.extract_to, nullptr) << label;
                ++rows;
            }
        }
    }
    EXPECT_EQ(rows, 2 * (11 + 6 + 7 + 5));  // destination, backup, oemdata, erase
}

// kiptor itself echoes each -b/-e value it takes: every prefix of --backup
// and --erase reaches it as one.
TEST(InspectOptions, KiptorEchoesTheSameEntriesForEveryPrefix)
{
    for (const char *name : {"backup", "erase"}) {
        for (size_t length = 1; length <= strlen(name); ++length) {
            std::string prefix = "--" + std::string(name, length);
            for (std::vector<std::string> args :
                 {std::vector<std::string>{prefix + "=1:/p", "-d", "none"}, {prefix, "1:/p", "-d", "none"}}) {
                ProcessResult r = run_kiptor(args);
                EXPECT_EQ(r.status, 0) << prefix;
                EXPECT_EQ(r.out, "-b/-e optarg 1:/p\n") << prefix;
                Taken got;
                inspect_options options;
                inspector_takes(args, &options, &got);
                EXPECT_EQ(got.entries, std::vector<std::string>{"1:/p"}) << prefix;
            }
        }
    }
}

struct OptionsCase {
    std::vector<std::string> args;
    int parsed;           // inspect_parse_options' result
    Taken taken;          // kiptor's settings afterwards
    const char *extract;  // --extract-area's value, or null
    int json;
};

const Taken kDefaults{"a2m", "/data/oemdata.mbn", {}};

Taken with_entries(std::vector<std::string> entries, const char *destination = "a2m")
{
    return {destination, "/data/oemdata.mbn", entries};
}

// Short forms, the inspector's own options at their shortest, and what
// neither takes.
TEST(InspectOptions, ShortFormsAndTheInspectorsOwnAbbreviations)
{
    const OptionsCase cases[] = {
        {{"-dm2a"}, 0, with_entries({}, "m2a"), nullptr, 0},
        {{"-d", "m2a"}, 0, with_entries({}, "m2a"), nullptr, 0},
        {{"-b1:/p", "-e", "2:/q"}, 0, with_entries({"1:/p", "2:/q"}), nullptr, 0},
        {{"-e1:/p", "-o/x"}, 0, {"a2m", "/x", {"1:/p"}}, nullptr, 0},
        {{"--e=1:/p", "--j"}, 0, with_entries({"1:/p"}), nullptr, 1},
        {{"-o", "--json"}, 0, {"a2m", "--json", {}}, nullptr, 0},  // the value is kiptor's
        {{"--ex=out", "in"}, 0, kDefaults, "out", 0},
        {{"--ex", "out", "in"}, 0, kDefaults, "out", 0},
        {{"in", "--extract-area", "out", "--js", "--f"}, 0, kDefaults, "out", 1},
        {{"--extract-area=out", "--force", "in"}, 0, kDefaults, "out", 0},
        {{"--h"}, INSPECT_HELP, kDefaults, nullptr, 0},
        {{"--json=1", "in"}, 2, kDefaults, nullptr, 0},
        {{"--jsonx", "in"}, 2, kDefaults, nullptr, 0},
        {{"--x=out", "in"}, 2, kDefaults, nullptr, 0},
        {{"--=x", "in"}, 2, kDefaults, nullptr, 0},
        {{"-x", "in"}, 2, kDefaults, nullptr, 0},
        {{"-j", "in"}, 2, kDefaults, nullptr, 0},
        {{"in", "--ex"}, 2, kDefaults, nullptr, 0},
        {{"--erase"}, 2, kDefaults, nullptr, 0},
        {{"-b"}, 2, kDefaults, nullptr, 0},
    };
    for (const OptionsCase &c : cases) {
        inspect_options options;
        Taken got;
        std::string label = ::testing::PrintToString(c.args);
        std::vector<std::string> args = c.args;
        EXPECT_EQ(inspector_takes(args, &options, &got), c.parsed) << label;
        if (c.parsed != 0)
            continue;
        EXPECT_EQ(got, c.taken) << label;
        EXPECT_EQ(options.json, c.json) << label;
        if (c.extract == nullptr)
            EXPECT_EQ(options.extract_to, nullptr) << label;
        else
            EXPECT_STREQ(options.extract_to, c.extract) << label;
    }
}

// The forms of the command line that kiptor's parse refuses are named.
TEST(InspectOptions, RefusalsSayWhy)
{
    const struct {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{"--bogus", "x"}, "kiptor-inspect: unrecognized option '--bogus'\n"},
        {{"--json=1", "x"}, "kiptor-inspect: option '--json' doesn't allow an argument\n"},
        {{"x", "--ex"}, "kiptor-inspect: option '--extract-area' requires an argument\n"},
        {{"-d", "m2a", "--erase"}, "kiptor-inspect: option '--erase' requires an argument\n"},
        {{"-d"}, "kiptor-inspect: option '-d' requires an argument\n"},
        {{"-qd", "x"}, "kiptor-inspect: invalid option -- 'q'\n"},
        // what the command line gave is quoted with its control characters escaped
        {{"-d", "\x1b[2Jx"}, "kiptor-inspect: -d \\x1b[2Jx: kiptor moves nothing for it (a2m or m2a)\n"},
        {{"-d", "a\xc2\x9b" "1m"}, "kiptor-inspect: -d a\\xc2\\x9b1m: kiptor moves nothing"},
        {{"--bo\x1b[2Jgus", "x"}, "kiptor-inspect: unrecognized option '--bo\\x1b[2Jgus'\n"},
        {{"--\xc2\x85", "x"}, "kiptor-inspect: unrecognized option '--\\xc2\\x85'\n"},
        {{"-\x1b", "x"}, "kiptor-inspect: invalid option -- '\\x1b'\n"},
        {{"-\x9b", "x"}, "kiptor-inspect: invalid option -- '\\x9b'\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), KIPTOR_INSPECT_BINARY);
        ProcessResult r = run_process(args);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_THAT(r.err, ::testing::StartsWith(c.err)) << args[1];
        EXPECT_THAT(r.err, HasSubstr("usage: kiptor-inspect")) << args[1];
        EXPECT_EQ(r.err.find_first_of("\x1b\x85\x9b"), std::string::npos) << r.err;
    }
}

}  // namespace
