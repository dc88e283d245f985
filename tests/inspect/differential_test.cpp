// kiptor-inspect's account of kiptor's options against kiptor itself, run
// afterwards on the same inputs: generated cases (seeded) at the limits of
// partitions, images and the area, broken seals and names, duplicate
// entries and every kind of path; and one test for each way in which an
// account that modelled kiptor instead of asking it went wrong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kiptor_run.h"
#include "ks_test_util.h"
#include "loop_device.h"
#include "nv_bk_parti_lib.h"
#include "tmpfs.h"

namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// One named partition path and what it held before the runs.
struct Named {
    int id;
    std::string path;
    std::shared_ptr<LoopDevice> device;  // null: no block device
    Bytes before;                        // device or regular file content
    bool regular = false;
};

struct Inputs {
    std::string direction;
    std::vector<Named> named;  // in command-line order; the first of an id wins
    std::string oem;
    bool oem_existed;
    Bytes oem_before;
    std::vector<std::string> extra;  // options before the others
};

const Named *first_of(const Inputs &in, int id)
{
    for (const Named &n : in.named)
        if (n.id == id)
            return &n;
    return nullptr;
}

Bytes current(const Named &n)
{
    return n.device ? n.device->contents() : n.regular ? read_file(n.path) : Bytes();
}

// Runs kiptor-inspect, then kiptor, and checks that kiptor did what the
// account says: the status, each image's outcome, and the bytes left behind.
void expect_account_holds(const Inputs &in, const std::string &label)
{
    SCOPED_TRACE(label);
    std::vector<std::string> args = in.extra;
    args.insert(args.end(), {"-d", in.direction});
    for (const Named &n : in.named)
        args.insert(args.end(), {"-b", std::to_string(n.id) + ":" + n.path});
    args.insert(args.end(), {"-o", in.oem});

    std::vector<std::string> inspect_args = {"/usr/bin/timeout", "20", KIPTOR_INSPECT_BINARY, "--json"};
    inspect_args.insert(inspect_args.end(), args.begin(), args.end());
    ProcessResult said = run_process(inspect_args);
    json doc = json::parse(said.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << said.out << said.err;
    std::string direction = in.direction == "A2M" ? "a2m" : in.direction == "M2A" ? "m2a" : in.direction;
    json flow = doc["plan"][direction];
    ASSERT_TRUE(flow.is_object()) << said.out;

    std::vector<std::string> kiptor_args = {"/usr/bin/timeout", "20", KIPTOR_BINARY};
    kiptor_args.insert(kiptor_args.end(), args.begin(), args.end());
    ProcessResult done = run_process(kiptor_args);
    ASSERT_EQ(flow["status"], done.status) << flow.dump(1) << "\n" << done.out << done.err;

    Bytes area(SCL_SHARED_EFS_RAM_SIZE, 0);
    for (int i = 0; i < 2; ++i) {
        const json &image = flow["images"][i];
        const std::string outcome = image["outcome"], reason = image["reason"];
        const Named *n = first_of(in, i + 1);
        uint32_t offset = image["offset"], parti_size = image["parti_size"];
        // not named whatever the run does, unless the run stops at it
        if (n == nullptr && outcome != "stops") {
            EXPECT_EQ(outcome, "not_named") << "image " << i + 1;
        }
        if (outcome == "not_reached") {
            EXPECT_NE(n, nullptr) << "image " << i + 1;
            EXPECT_NE(done.status, 0);
        }
        if (outcome == "stops") {
            std::string check = reason.substr(13, reason.find("\":") - 13);
            EXPECT_THAT(done.out, HasSubstr("fatal " + check + "\n")) << reason;
        } else if (outcome == "skipped") {
            for (size_t at = 0; at < reason.size();) {
                size_t end = reason.find("; ", at);
                std::string record = reason.substr(at, end == std::string::npos ? end : end - at);
                EXPECT_THAT(done.err, HasSubstr("E/kiptor: " + record + "\n")) << reason;
                at = end == std::string::npos ? reason.size() : end + 2;
            }
        }
        if (direction == "a2m" && outcome == "moved") {
            ASSERT_NE(n, nullptr);
            std::copy(n->before.begin(), n->before.begin() + parti_size, area.begin() + offset);
        }
        bool shared = false;  // both ids on one device: the second write wins
        for (const Named &other : in.named)
            shared = shared || (n != nullptr && other.id != n->id && other.path == n->path);
        if (direction == "m2a" && n != nullptr && n->device && !shared) {
            if (outcome == "moved") {
                Bytes image_bytes(in.oem_before.begin() + offset, in.oem_before.begin() + offset + parti_size);
                EXPECT_EQ(n->device->contents(), partition_bytes(image_bytes, n->before.size()))
                    << "image " << i + 1;
                EXPECT_THAT(done.err, HasSubstr("writing file " + n->path + " is successful."));
            } else {
                EXPECT_EQ(n->device->contents(), n->before) << "image " << i + 1 << " " << outcome;
            }
        }
    }
    // what is no block device is never emptied, and a2m reads partitions only
    for (const Named &n : in.named) {
        if (n.regular || (direction == "a2m" && n.device)) {
            EXPECT_EQ(current(n), n.before) << n.path;
        }
    }

    struct stat st;
    bool oem_exists = lstat(in.oem.c_str(), &st) == 0;
    if (direction == "a2m" && done.status == 0) {
        seal(area);
        EXPECT_EQ(read_file(in.oem), a2m_output(area));
    } else if (in.oem_existed && (S_ISREG(st.st_mode) || direction == "m2a")) {
        EXPECT_TRUE(oem_exists);
        if (oem_exists && S_ISREG(st.st_mode)) {
            EXPECT_EQ(read_file(in.oem), in.oem_before);
        }
    } else if (!in.oem_existed) {
        EXPECT_FALSE(oem_exists) << "a failed run leaves no file it created";
    }
}

// ---- generated cases ----

class Generator {
public:
    Generator(unsigned seed, const std::string &dir) : rng_(seed), dir_(dir) {}

    Inputs make()
    {
        Inputs in;
        in.direction = pick({"a2m", "m2a", "A2M", "M2A", "a2m", "m2a"});
        if (chance(10))
            in.extra = {"-d", "none"};  // the last -d wins
        in.oem = dir_ + "/oemdata.mbn";
        bool a2m = in.direction == "a2m" || in.direction == "A2M";
        Bytes area = a2m ? Bytes() : m2a_area();
        for (int id = 1; id <= 2; ++id) {
            if (chance(25))  // one id alone named: a stop at it leaves the other not named
                continue;
            in.named.push_back(a2m ? source_partition(id) : target_partition(id));
            if (chance(8))  // a later entry for the same id is never looked at
                in.named.push_back(target_partition(id));
        }
        if (chance(5) && !in.named.empty())  // both ids on one path
            in.named.push_back({3 - in.named[0].id, in.named[0].path, in.named[0].device, in.named[0].before,
                                in.named[0].regular});
        oem_file(in, a2m, area);
        return in;
    }

private:
    bool chance(unsigned percent) { return rng_() % 100 < percent; }
    uint32_t between(uint32_t low, uint32_t high) { return low + rng_() % (high - low + 1); }
    std::string pick(std::initializer_list<const char *> options)
    {
        auto it = options.begin();
        std::advance(it, rng_() % options.size());
        return *it;
    }
    std::string next_path() { return dir_ + "/p" + std::to_string(++count_); }
    const char *name_of(int id) { return id == 1 ? kStaName : kDycName; }

    Named device(int id, const Bytes &content, bool read_only = false)
    {
        Named n{id, "", std::make_shared<LoopDevice>(content.size(), content, "/tmp", read_only), content};
        n.path = n.device->path();
        return n;
    }

    // What a2m reads: sealed images at the limits, broken seals and names,
    // paths that are no partition.
    Named source_partition(int id)
    {
        unsigned kind = rng_() % 100;
        if (kind < 5)
            return {id, next_path() + "-missing", nullptr, {}};
        if (kind < 9) {
            Named n{id, next_path(), nullptr, partition_bytes(make_image(name_of(id), 300), 1024), true};
            write_file(n.path, n.before);
            return n;
        }
        uint32_t size = 512 * between(1, 16);
        uint32_t parti_size = rng_() % 4 == 0 ? pick_limit(size) : between(60, size - 2);
        if (chance(6)) {  // an image that fills most of the area: with the other it may not fit
            size = 512 * between(700, 1536);
            parti_size = chance(50) ? OEM_DATA_PACKING_LIMIT - between(0, 1) * 1000 : between(390000, 400000);
            parti_size = parti_size > size - 2 ? size - 2 : parti_size;
        }
        Bytes image = parti_size >= 60 ? make_image(chance(8) ? name_of(3 - id) : name_of(id), parti_size, rng_())
                                       : header_only(name_of(id), parti_size);
        Bytes content = partition_bytes(Bytes(image.begin(), image.begin() + std::min<size_t>(image.size(), size - 2)), size);
        if (parti_size > size - 2)
            put_le32(content, NV_HEADER_OFFSET_PARTI_SIZE, parti_size), seal(content);
        if (chance(10))
            content[between(0, size - 1)] ^= 0x20;  // flash wear
        return device(id, content);
    }

    uint32_t pick_limit(uint32_t size)
    {
        const uint32_t limits[] = {0, 59, 60, size - 3, size - 2, size - 1, size, size + 1};
        return limits[rng_() % 8];
    }

    // What m2a writes to: around the image's size + 2, read-only, missing,
    // regular files.
    Named target_partition(int id)
    {
        unsigned kind = rng_() % 100;
        if (kind < 5)
            return {id, next_path() + "-missing", nullptr, {}};
        if (kind < 9) {
            Named n{id, next_path(), nullptr, Bytes(600, 0x11), true};
            write_file(n.path, n.before);
            return n;
        }
        // around the image's size + 2: the exact fit, a sector short, to spare
        uint32_t fit = (sizes_[id - 1] + 2 + 511) / 512 * 512;
        uint32_t size = fit + 512 * between(0, 2) - 512 * (chance(15) && fit > 512);
        if (chance(10))
            size = 512 * between(1, 12);
        if (chance(3))
            size = 512 * between(1500, 1540);
        return device(id, Bytes(size, static_cast<unsigned char>(rng_())), chance(7));
    }

    void place_image(Bytes &area, uint32_t at, int id, uint32_t parti_size)
    {
        Bytes image = parti_size >= 60 ? make_image(name_of(id), parti_size, rng_()) : header_only(name_of(id), parti_size);
        size_t n = std::min<size_t>(image.size(), area.size() - 2 - std::min<size_t>(at, area.size() - 2));
        std::copy(image.begin(), image.begin() + n, area.begin() + at);
    }

    // An area for m2a: images near the partitions' sizes, at the area's end,
    // headers near its last start, overruns; an a2m output or other sizes.
    Bytes m2a_area()
    {
        Bytes area(SCL_SHARED_EFS_RAM_SIZE, 0);
        uint32_t at = 0;
        for (int id = 1; id <= 2; ++id) {
            if (chance(15))
                continue;
            // sector multiples less 1, 2 or 3: one byte short of, exactly at,
            // one byte under a partition's size less its CRC
            uint32_t parti_size = chance(20) ? std::vector<uint32_t>{0, 1, 59, 60}[rng_() % 4]
                                             : 512 * between(1, 12) - between(1, 3);
            if (chance(8)) {  // at the end of the image space, or one past it
                parti_size = between(60, 2000);
                at = OEM_DATA_PACKING_LIMIT - parti_size + between(0, 1);
            } else if (chance(5)) {
                at = OEM_HEADER_LAST_START - 1 + between(0, 2);  // headers near 0xBFFC2-0xBFFC4
                parti_size = between(60, 200);
            }
            place_image(area, at, id, parti_size);
            sizes_[id - 1] = parti_size;
            at += parti_size;
        }
        seal(area);
        return area;
    }

    void oem_file(Inputs &in, bool a2m, Bytes area)
    {
        Bytes content;
        unsigned kind = rng_() % 100;
        if (a2m) {
            if (kind < 35)
                content = a2m_output(oem_area({{0, make_image(kStaName, 3000)}, {3000, make_image(kDycName, 5000)}}));
            else if (kind < 45)
                content = a2m_output(oem_area({{0, make_image(kDycName, 4000)}}));
            else if (kind < 50)
                content = oem_area({{0, make_image(kStaName, 3000)}});
            else if (kind < 55)
                content = Bytes(100, 7);
        } else {
            content = area;
            if (kind < 6)
                content[1000] ^= 1;  // broken seal
            else if (kind < 10)
                content = a2m_output(content);
            else if (kind < 12)
                content.pop_back();
        }
        in.oem_existed = !content.empty();
        in.oem_before = content;
        if (a2m && content.size() == OEM_DATA_FILE_SIZE && chance(15) && TmpfsMount::unavailable_reason().empty())
            sparse_on_a_full_file_system(in);
        else if (in.oem_existed)
            write_file(in.oem, content);
        if (kind >= 95)  // a path that is no regular file, or a link to nothing
            special_oem(in, kind);
    }

    // The OEM data file written only in part, the rest a hole, on a tmpfs
    // left with about the room that reserving the whole file takes: from a
    // block short to a block to spare.
    void sparse_on_a_full_file_system(Inputs &in)
    {
        mount_ = std::make_unique<TmpfsMount>(1024 * 1024);
        in.oem = mount_->path() + "/oemdata.mbn";
        size_t written = 4096 * between(0, 100);
        std::fill(in.oem_before.begin() + written, in.oem_before.end(), 0);
        write_file(in.oem, Bytes(in.oem_before.begin(), in.oem_before.begin() + written));
        struct stat st;
        struct statvfs fs;
        if (truncate(in.oem.c_str(), OEM_DATA_FILE_SIZE) != 0 || stat(in.oem.c_str(), &st) != 0 ||
            statvfs(mount_->path().c_str(), &fs) != 0)
            throw std::runtime_error("sparse OEM data file");
        uint64_t block = fs.f_frsize, free_now = static_cast<uint64_t>(fs.f_bfree) * block;
        uint64_t need = (OEM_DATA_FILE_SIZE + block - 1) / block * block - static_cast<uint64_t>(st.st_blocks) * 512;
        uint64_t leave = need + block * between(0, 2) - block;
        write_file(mount_->path() + "/fill", Bytes(free_now - std::min(free_now, leave), 0x5A));
    }

    void special_oem(Inputs &in, unsigned kind)
    {
        in.oem = next_path() + "-oem";
        in.oem_before.clear();
        in.oem_existed = true;
        if (kind == 95)
            mkfifo(in.oem.c_str(), 0600);
        else if (kind == 96)
            mknod(in.oem.c_str(), S_IFCHR | 0600, makedev(1, 7));
        else if (kind == 97)
            mkdir(in.oem.c_str(), 0700);
        else if (kind == 98)
            symlink((dir_ + "/missing/oem").c_str(), in.oem.c_str());
        else
            in.oem = dir_ + "/missing/oem", in.oem_existed = false;
    }

    std::mt19937 rng_;
    std::string dir_;
    std::unique_ptr<TmpfsMount> mount_;
    int count_ = 0;
    uint32_t sizes_[2] = {1000, 1000};  // m2a: the images' parti_size
};

class Differential : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override { SKIP_WITHOUT_LOOP_DEVICES(); }
};

const unsigned kCasesPerShard = 50;

TEST_P(Differential, KiptorDoesWhatTheAccountSays)
{
    for (unsigned i = 0; i < kCasesPerShard; ++i) {
        unsigned seed = GetParam() * kCasesPerShard + i;
        char dir[] = "/tmp/kiptor-differential.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        {
            Generator generator(seed, dir);
            Inputs in = generator.make();
            expect_account_holds(in, "seed " + std::to_string(seed));
        }
        run_process({"/bin/rm", "-rf", dir});
        if (HasFatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeded, Differential, ::testing::Range(0u, 6u));

// ---- where a model of kiptor parted from kiptor ----

class Account : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_LOOP_DEVICES();
        char d[] = "/tmp/kiptor-account.XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
    }
    void TearDown() override { run_process({"/bin/rm", "-rf", dir}); }

    Named sealed_partition(int id, uint32_t parti_size, uint32_t size, bool read_only = false)
    {
        Bytes content = partition_bytes(make_image(id == 1 ? kStaName : kDycName, parti_size, 3), size);
        auto device = std::make_shared<LoopDevice>(size, content, "/tmp", read_only);
        return {id, device->path(), device, content};
    }

    std::string dir;
};

// A run that stops at the one id named: the other id is not named, not "not
// reached".
TEST_F(Account, AStopWithOneIdNamed)
{
    const Bytes area = oem_area({{0, make_image(kStaName, 300)}, {300, make_image(kDycName, 300)}});
    write_file(dir + "/area.mbn", area);
    for (int id : {1, 2}) {
        const std::string label = " as image " + std::to_string(id);
        Named larger = sealed_partition(id, 300, 1024);  // its image claims more than it holds
        put_le32(larger.before, NV_HEADER_OFFSET_PARTI_SIZE, 1025);
        seal(larger.before);
        larger.device->fill(larger.before);
        expect_account_holds({"a2m", {larger}, dir + "/oemdata.mbn", false, {}, {}}, "a2m, larger image" + label);

        Named missing{id, dir + "/missing", nullptr, {}};
        expect_account_holds({"m2a", {missing}, dir + "/area.mbn", true, area, {}}, "m2a, missing path" + label);

        Named file{id, dir + "/file", nullptr, Bytes(600, 0x11), true};
        write_file(file.path, file.before);
        expect_account_holds({"m2a", {file}, dir + "/area.mbn", true, area, {}}, "m2a, regular file" + label);
    }
}

// A block device's st_size is 0: m2a stops at the file's size check.
TEST_F(Account, UnpackFromABlockDeviceHoldingAnArea)
{
    Bytes area = oem_area({{0, make_image(kStaName, 300)}});
    LoopDevice source(SCL_SHARED_EFS_RAM_SIZE, area);
    Named target = sealed_partition(1, 100, 4096);
    expect_account_holds({"m2a", {target}, source.node_at(dir + "/area-device"), true, area, {}},
                         "block device as -o");
}

TEST_F(Account, UnpackOntoAReadOnlyDevice)
{
    Named target = sealed_partition(1, 100, 4096, true);
    Inputs in{"m2a", {target}, dir + "/area.mbn", true, oem_area({{0, make_image(kStaName, 300)}}), {}};
    write_file(in.oem, in.oem_before);
    expect_account_holds(in, "read-only device");
    ProcessResult said = run_process({KIPTOR_INSPECT_BINARY, "--json", "-d", "m2a", "-b", "1:" + target.path,
                                      "-o", in.oem});
    EXPECT_EQ(json::parse(said.out)["plan"]["m2a"]["images"][0]["outcome"], "skipped");
}

TEST_F(Account, PackOntoADeviceOrTheFullDevice)
{
    Named source = sealed_partition(1, 300, 1024);
    LoopDevice target(64 * 1024, Bytes(64 * 1024, 0x33));
    std::string full = dir + "/full";
    ASSERT_EQ(mknod(full.c_str(), S_IFCHR | 0600, makedev(1, 7)), 0);
    expect_account_holds({"a2m", {source}, target.node_at(dir + "/oem-device"), true, {}, {}},
                         "64 KiB device as -o");
    EXPECT_EQ(target.contents(), Bytes(64 * 1024, 0x33));
    expect_account_holds({"a2m", {source}, full, true, {}, {}}, "full device as -o");
}

TEST_F(Account, PackOntoAReadOnlyOrAFullFileSystem)
{
    SKIP_WITHOUT_TMPFS();
    Named source = sealed_partition(1, 300, 1024);
    TmpfsMount read_only(1024 * 1024);
    std::string kept = read_only.path() + "/oemdata.mbn";
    write_file(kept, Bytes(100, 5));
    read_only.remount_read_only();
    expect_account_holds({"a2m", {source}, kept, true, Bytes(100, 5), {}}, "read-only file system");

    TmpfsMount full(128 * 1024);
    expect_account_holds({"a2m", {source}, full.path() + "/oemdata.mbn", false, {}, {}}, "full file system");
}

// A link to nothing in a missing folder: m2a creates nothing through it and
// stops, a2m cannot create the OEM data file through it.
TEST_F(Account, ALinkIntoAMissingFolder)
{
    std::string link = dir + "/link";
    ASSERT_EQ(symlink((dir + "/missing/x").c_str(), link.c_str()), 0);
    Named missing{1, link, nullptr, {}};
    Inputs in{"m2a", {missing}, dir + "/area.mbn", true, oem_area({{0, make_image(kStaName, 300)}}), {}};
    write_file(in.oem, in.oem_before);
    expect_account_holds(in, "m2a onto the link");

    Named source = sealed_partition(1, 300, 1024);
    expect_account_holds({"a2m", {source}, link, true, {}, {}}, "a2m into the link");
}

// The last -d wins, as getopt hands it to kiptor.
TEST_F(Account, TheLastDestinationWins)
{
    Named source = sealed_partition(1, 300, 1024);
    Inputs in{"a2m", {source}, dir + "/oemdata.mbn", false, {}, {"-d", "foo"}};
    expect_account_holds(in, "-d foo -d a2m");
    ProcessResult r = run_process({KIPTOR_INSPECT_BINARY, "-d", "a2m", "-d", "foo", "-b", "1:" + source.path});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("-d foo: kiptor moves nothing for it"));
}

// Links another user planted in a sticky folder, reached through root's
// links (to a partition; a folder link inside a link's target, for the OEM
// data file): the account is kiptor's, which follows neither.
TEST_F(Account, PlantedLinksBehindRootLinks)
{
    std::string shared = dir + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    auto plant = [](const std::string &at, const std::string &target, uid_t owner) {
        ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
        ASSERT_EQ(lchown(at.c_str(), owner, owner), 0) << at;
    };
    Named source = sealed_partition(1, 300, 1024);
    plant(shared + "/planted-part", source.path, 65534);
    plant(dir + "/part-link", "shared/planted-part", 0);
    Named via{1, dir + "/part-link", source.device, source.before};
    expect_account_holds({"a2m", {via}, dir + "/oemdata.mbn", false, {}, {}}, "a2m from it");

    Inputs m2a{"m2a", {via}, dir + "/area.mbn", true, oem_area({{0, make_image(kStaName, 300, 9)}}), {}};
    write_file(m2a.oem, m2a.oem_before);
    expect_account_holds(m2a, "m2a onto it");

    write_file(dir + "/kept.mbn", Bytes(100, 9));
    plant(shared + "/planted-folder", dir, 65534);
    plant(dir + "/oem-link", "shared/planted-folder/kept.mbn", 0);
    expect_account_holds({"a2m", {source}, dir + "/oem-link", true, {}, {}}, "a2m into it");
    EXPECT_EQ(read_file(dir + "/kept.mbn"), Bytes(100, 9));
}

// Under a file size limit below the OEM data file's size, as init's rlimit
// or ulimit -f gives it to both: the plan says kiptor's refusal, and the
// file is left as it was.
TEST_F(Account, PackUnderAFileSizeLimit)
{
    Named source = sealed_partition(1, 300, 1024);
    std::string oem = dir + "/oemdata.mbn";
    const Bytes before = a2m_output(oem_area({}));
    write_file(oem, before);
    auto limited = [](const std::vector<std::string> &args) {
        return run_process_prepared(args, [] {
            struct rlimit fsize = {700 * 1024, 700 * 1024};
            return setrlimit(RLIMIT_FSIZE, &fsize) == 0;
        });
    };
    const std::vector<std::string> options = {"-d", "a2m", "-b", "1:" + source.path, "-o", oem};
    std::vector<std::string> inspect_args = {KIPTOR_INSPECT_BINARY, "--json"};
    inspect_args.insert(inspect_args.end(), options.begin(), options.end());
    json flow = json::parse(limited(inspect_args).out)["plan"]["a2m"];
    std::vector<std::string> kiptor_args = {KIPTOR_BINARY};
    kiptor_args.insert(kiptor_args.end(), options.begin(), options.end());
    ProcessResult done = limited(kiptor_args);

    const std::string refusal = "Error reserving 0xc0028 bytes for " + oem +
                                ": File too large (the file size limit is 0xaf000 bytes)";
    EXPECT_EQ(flow["status"], 1);
    EXPECT_EQ(flow["result"], refusal + ", status 1");
    EXPECT_EQ(done.status, 1);
    EXPECT_THAT(done.err, ::testing::EndsWith("E/kiptor: " + refusal + "\n"));
    EXPECT_EQ(read_file(oem), before);
}

}  // namespace
