// Property: for random image sets, a2m then m2a gives back every partition's
// image, zero filled and sealed, and a second a2m gives back the same area.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "kiptor_run.h"
#include "ks_test_util.h"
#include "loop_device.h"
#include "nv_bk_parti_lib.h"

namespace {

// Draws random sets of one or two images (ids 1 and 2) that fit in the packing limit, along with
// source and target partition sizes, then builds loop devices from them. It packs the sources with
// a2m, strips the header and unpacks the area with m2a onto targets prefilled with 0xC3, and
// checks each target against the zero-filled image layout and a good CRC. A final a2m from the
// targets must reproduce the first output byte for byte. A fixed seed makes every trial
// reproducible, and SCOPED_TRACE reports it along with the trial number and image sizes.
struct Trial {
    uint32_t sizes[2];  // 0: image absent
    uint64_t source_partition[2];
    uint64_t target_partition[2];
};

uint64_t partition_size_for(std::mt19937 &random, uint32_t image_size)
{
    // Rounds image size + 2 up to a multiple of 512, e.g. 1000 gives (1002 + 511) / 512 * 512 =
    // 1024, then adds 0 to 64 more sectors; size 0 gives 512 plus the extra sectors.
    uint64_t least = (static_cast<uint64_t>(image_size) + 2 + 511) / 512 * 512;
    return least + 512 * std::uniform_int_distribution<uint64_t>(0, 64)(random);
}

Trial draw_trial(std::mt19937 &random)
{
    Trial t{};
    std::uniform_int_distribution<int> presence(0, 3);
    // Values 0 and 3 both mean both images, so a trial has both images half the time.
    int present = presence(random);  // 0: both, 1: only id 1, 2: only id 2, 3: both
    uint32_t room = OEM_DATA_PACKING_LIMIT;
    for (int i = 0; i < 2; ++i) {
        bool here = present == 0 || present == 3 || present == i + 1;
        if (!here)
            continue;
        // When both images are present, the first leaves at least 60 bytes, the smallest size
        // drawn, for the second.
        uint32_t most = i == 0 && (present == 0 || present == 3) ? room - 60 : room;
        // mostly small images, sometimes up to what fits
        uint32_t cap = std::uniform_int_distribution<int>(0, 3)(random) == 0 ? most : std::min<uint32_t>(most, 20000);
        // The second image takes at most what the first left of the packing limit.
        t.sizes[i] = std::uniform_int_distribution<uint32_t>(60, cap)(random);
        room -= t.sizes[i];
    }
    for (int i = 0; i < 2; ++i) {
        // Sizes are drawn for both ids even when an image is absent; such devices are never made.
        t.source_partition[i] = partition_size_for(random, t.sizes[i]);
        t.target_partition[i] = partition_size_for(random, t.sizes[i]);
    }
    return t;
}

class RoundTrip : public ::testing::Test {
protected:
    void SetUp() override { SKIP_WITHOUT_LOOP_DEVICES(); }
};

// Emits "-o oem" then "-b id:path" for each device that exists, ids being index + 1; used for
// pack, unpack and repack alike.
std::vector<std::string> backup_args(const std::unique_ptr<LoopDevice> (&devices)[2], const std::string &oem)
{
    std::vector<std::string> args = {"-o", oem};
    for (int i = 0; i < 2; ++i) {
        if (devices[i]) {
            args.push_back("-b");
            args.push_back(std::to_string(i + 1) + ":" + devices[i]->path());
        }
    }
    return args;
}

TEST_F(RoundTrip, PackThenUnpackRestoresEveryPartition)
{
    const unsigned seed = 20261208;
    std::mt19937 random(seed);
    const int trials = 24;
    for (int n = 0; n < trials; ++n) {
        Trial t = draw_trial(random);
        SCOPED_TRACE("seed " + std::to_string(seed) + " trial " + std::to_string(n) + " sizes " +
                     std::to_string(t.sizes[0]) + "/" + std::to_string(t.sizes[1]));
        Bytes images[2];
        std::unique_ptr<LoopDevice> sources[2], targets[2];
        const char *names[2] = {kStaName, kDycName};
        for (int i = 0; i < 2; ++i) {
            if (t.sizes[i] == 0)
                continue;
            // The extra image fields come from the same generator, so images differ per trial yet
            // follow from the seed.
            images[i] = make_image(names[i], t.sizes[i], random(), random(), static_cast<int32_t>(random()));
            sources[i] = std::make_unique<LoopDevice>(t.source_partition[i],
                                                      partition_bytes(images[i], t.source_partition[i]));
            // Targets start filled with 0xC3, so any byte the unpack fails to overwrite or
            // zero-fill breaks the comparison.
            targets[i] = std::make_unique<LoopDevice>(t.target_partition[i], Bytes(t.target_partition[i], 0xC3));
        }

        TempPath packed, area_file, repacked;
        ProcessResult pack = run_kiptor(backup_args(sources, packed.path()));
        ASSERT_EQ(pack.status, 0) << pack.err;
        Bytes file = packed.read();
        ASSERT_EQ(file.size(), OEM_DATA_FILE_HEADER_SIZE + SCL_SHARED_EFS_RAM_SIZE);
        // m2a takes the area alone, so the pack's header is cut off first.
        Bytes area(file.begin() + OEM_DATA_FILE_HEADER_SIZE, file.end());
        area_file.write(area);

        std::vector<std::string> unpack_args = backup_args(targets, area_file.path());
        unpack_args.insert(unpack_args.begin(), {"-d", "m2a"});
        ProcessResult unpack = run_kiptor(unpack_args);
        ASSERT_EQ(unpack.status, 0) << unpack.err;

        for (int i = 0; i < 2; ++i) {
            if (!targets[i])
                continue;
            Bytes restored = targets[i]->contents();
            EXPECT_EQ(restored, partition_bytes(images[i], t.target_partition[i])) << "id " << i + 1;
            // The restored partition must also pass the CRC check as a whole.
            EXPECT_EQ(crc_over(restored), CRC_GOOD_VAL);
        }

        ProcessResult again = run_kiptor(backup_args(targets, repacked.path()));
        ASSERT_EQ(again.status, 0) << again.err;
        // Packing again from the restored targets must give the identical file.
        EXPECT_EQ(repacked.read(), file);
    }
}

}  // namespace
