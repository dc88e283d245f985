// The init service in ks/kiptor.rc, read as init reads it: its command line
// runs kiptor on loop devices, in a folder that stands for the device's root,
// and every path it names has its type in sepolicy/file_contexts. So the
// service, the tool and the policy cannot drift apart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kiptor_run.h"
#include "ks_test_util.h"
#include "loop_device.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> result;
    for (std::string word; in >> word;)
        result.push_back(word);
    return result;
}

// The commands and options of an init file: its lines without comments,
// split into words.
std::vector<std::vector<std::string>> init_lines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::vector<std::string>> lines;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> w = words(line);
        if (!w.empty() && w[0][0] != '#')
            lines.push_back(w);
    }
    return lines;
}

struct Service {
    std::vector<std::string> command;  // the program, then its arguments
    std::vector<std::vector<std::string>> options;
};

Service kiptor_service(const std::vector<std::vector<std::string>> &lines)
{
    Service service;
    bool inside = false;
    for (const auto &line : lines) {
        if (line[0] == "service" || line[0] == "on" || line[0] == "import")
            inside = line[0] == "service" && line.size() > 2 && line[1] == "kiptor";
        if (inside && line[0] == "service")
            service.command.assign(line.begin() + 2, line.end());
        else if (inside)
            service.options.push_back(line);
    }
    return service;
}

bool has_option(const Service &service, const std::vector<std::string> &option)
{
    for (const auto &o : service.options)
        if (o == option)
            return true;
    return false;
}

// Whether the file_contexts regular expression matches the whole path.
bool matches_whole(const std::string &expression, const std::string &path)
{
    regex_t compiled;
    if (regcomp(&compiled, ("^(" + expression + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0)
        return false;
    bool found = regexec(&compiled, path.c_str(), 0, nullptr, 0) == 0;
    regfree(&compiled);
    return found;
}

// The type sepolicy/file_contexts gives path: the last entry that matches
// it whole, as the platform's lookup takes it for these entries.
std::string policy_type(const std::string &path)
{
    std::ifstream in(KQ_SOURCE_DIR "/sepolicy/file_contexts");
    const std::string prefix = "u:object_r:", suffix = ":s0";
    std::string type;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> w = words(line);
        if (w.size() < 2 || w[0][0] != '/' || !matches_whole(w[0], path))
            continue;
        const std::string &context = w.back();
        if (context.compare(0, prefix.size(), prefix) == 0 && context.size() > prefix.size() + suffix.size() &&
            context.compare(context.size() - suffix.size(), suffix.size(), suffix) == 0)
            type = context.substr(prefix.size(), context.size() - prefix.size() - suffix.size());
    }
    return type;
}

const std::vector<std::vector<std::string>> kLines = init_lines(KQ_SOURCE_DIR "/ks/kiptor.rc");
const Service kService = kiptor_service(kLines);

// The partition paths (-b/-e id:path) and the OEM data path (-o) of a
// command line; where absent, empty.
struct Paths {
    std::vector<std::string> partitions;
    std::string oem;
};

std::string folder_of(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

Paths paths_of(const std::vector<std::string> &command)
{
    Paths paths;
    for (size_t i = 1; i + 1 < command.size(); ++i) {
        const std::string &value = command[i + 1];
        if (command[i] == "-b" || command[i] == "-e")
            paths.partitions.push_back(value.substr(value.find(':') + 1));
        else if (command[i] == "-o")
            paths.oem = value;
    }
    return paths;
}

TEST(Service, RunsTheInstalledBinaryOnceAsRootAndOnlyWhenStarted)
{
    ASSERT_FALSE(kService.command.empty()) << "no service kiptor in ks/kiptor.rc";
    EXPECT_EQ(kService.command[0], "/system/bin/kiptor");
    EXPECT_TRUE(has_option(kService, {"disabled"}));
    EXPECT_TRUE(has_option(kService, {"oneshot"}));
    EXPECT_TRUE(has_option(kService, {"user", "root"}));
    for (const auto &line : kLines)
        EXPECT_NE(line, (std::vector<std::string>{"start", "kiptor"})) << "started by default";
}

TEST(Service, EveryPathItNamesHasItsTypeInThePolicy)
{
    Paths paths = paths_of(kService.command);
    ASSERT_EQ(paths.partitions.size(), 2u);
    EXPECT_EQ(policy_type(kService.command[0]), "kiptor_exec");
    for (const std::string &partition : paths.partitions)
        EXPECT_EQ(policy_type(partition), "kiptor_block_device") << partition;
    EXPECT_EQ(policy_type(paths.oem), "kiptor_data_file");
    // the folder init makes for the file
    const std::string folder = folder_of(paths.oem);
    EXPECT_THAT(kLines, ::testing::Contains(ElementsAre("mkdir", folder, "0700", "root", "root")));
    EXPECT_EQ(policy_type(folder), "kiptor_data_file");
    // kiptor's own default, where a device of 5.0 to 10 may keep the file
    EXPECT_EQ(policy_type("/data/oemdata.mbn"), "kiptor_data_file");
    EXPECT_EQ(policy_type("/data/other.mbn"), "");
}

// A folder standing for the device's root: /dev/block/... and /data/...
// of the service's command line are made under it.
class DeviceRoot {
public:
    std::string operator()(const std::string &device_path) const { return folder_.path() + device_path; }
    void make_folder(const std::string &device_path, mode_t mode) const
    {
        run_process({"/bin/mkdir", "-p", "-m", "0755", (*this)(device_path)});
        chmod((*this)(device_path).c_str(), mode);
    }

private:
    Folder folder_;
};

// As ueventd lays a partition out: a node, and the by-name link to it.
void lay_out_partition(const DeviceRoot &root, const std::string &by_name, const LoopDevice &device,
                       int number)
{
    root.make_folder("/dev/block", 0755);
    const std::string node = "/dev/block/mmcblk0p" + std::to_string(number);
    device.node_at(root(node));
    root.make_folder(folder_of(by_name), 0755);
    ASSERT_EQ(symlink(root(node).c_str(), root(by_name).c_str()), 0);
}

std::vector<std::string> rooted(const DeviceRoot &root, std::vector<std::string> command)
{
    for (std::string &word : command) {
        size_t slash = word.find('/');
        if (slash != std::string::npos && (slash == 0 || word[slash - 1] == ':'))
            word.insert(slash, root("").c_str());
    }
    return command;
}

TEST(Service, ItsCommandLineWritesTheOemDataFileFromThePartitions)
{
    SKIP_WITHOUT_LOOP_DEVICES();
    const size_t size = 64 * 1024;
    const Bytes sta = make_image(kStaName, 4000, 11), dyc = make_image(kDycName, 7000, 12);
    LoopDevice p1(size, partition_bytes(sta, size)), p2(size, partition_bytes(dyc, size));
    DeviceRoot root;
    Paths paths = paths_of(kService.command);
    ASSERT_EQ(paths.partitions.size(), 2u);
    lay_out_partition(root, paths.partitions[0], p1, 12);
    lay_out_partition(root, paths.partitions[1], p2, 13);
    const std::string folder = folder_of(paths.oem);
    root.make_folder(folder, 0700);  // init's mkdir, after /data is mounted

    std::vector<std::string> command = rooted(root, kService.command);
    command[0] = KIPTOR_BINARY;
    ProcessResult r = run_process(command);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(root(paths.oem)),
              a2m_output(oem_area({{0, sta}, {static_cast<uint32_t>(sta.size()), dyc}})));
    EXPECT_THAT(r.out, HasSubstr("-b/-e optarg 1:" + root(paths.partitions[0]) + "\n"));
    EXPECT_THAT(r.err, ::testing::EndsWith("E/kiptor: return success.\n"));
}

}  // namespace
