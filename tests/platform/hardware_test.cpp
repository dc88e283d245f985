#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>

#include <string>

#include <hardware/hardware.h>

namespace {

class HalLibraryPath : public ::testing::Test {
protected:
    void use(const std::string &path) { setenv("HAL_LIBRARY_PATH", path.c_str(), 1); }
    void TearDown() override { unsetenv("HAL_LIBRARY_PATH"); }
};

TEST_F(HalLibraryPath, FindsTheModuleInTheFirstDirectoryThatHasIt)
{
    use("/nonexistent::" KQ_HAL_DIR ":/also-missing");
    const hw_module_t *module = nullptr;
    ASSERT_EQ(hw_get_module("vendor-camera", &module), 0);
    ASSERT_NE(module, nullptr);
    EXPECT_STREQ(module->id, "vendor-camera");
    EXPECT_EQ(module->tag, static_cast<uint32_t>(HARDWARE_MODULE_TAG));
    ASSERT_NE(module->dso, nullptr);
    EXPECT_EQ(dlsym(module->dso, HAL_MODULE_INFO_SYM_AS_STR), module);
}

TEST_F(HalLibraryPath, MissingModuleIsNoEntry)
{
    const hw_module_t *module = nullptr;
    use(KQ_HAL_DIR);
    EXPECT_EQ(hw_get_module("no-such-module", &module), -ENOENT);
    use("");
    EXPECT_EQ(hw_get_module("vendor-camera", &module), -ENOENT);
    unsetenv("HAL_LIBRARY_PATH");
    EXPECT_EQ(hw_get_module("vendor-camera", &module), -ENOENT);
    EXPECT_EQ(module, nullptr);
}

TEST_F(HalLibraryPath, FileWithoutAMatchingRecordIsInvalid)
{
    // the module directory laid out with a copy of a module under a wrong id
    use(KQ_BAD_HAL_DIR);
    const hw_module_t *module = nullptr;
    EXPECT_EQ(hw_get_module("camera", &module), -EINVAL);       // id "vendor-camera" inside
    EXPECT_EQ(hw_get_module("not-a-library", &module), -EINVAL); // not an ELF file
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(hw_get_module(nullptr, &module), -EINVAL);
}

// The device's choice (ro.hardware.<id>) first, then the default: the
// variant it names where a directory has it, the default where it names
// none, nothing or a variant no directory has.
TEST_F(HalLibraryPath, TakesTheVariantTheDeviceSelectsThenTheDefault)
{
    struct {
        const char *selected;  // nullptr: the property is unset
        const char *file;
    } cases[] = {
        {nullptr, "vendor-camera.default.so"},
        {"", "vendor-camera.default.so"},
        {"board", "vendor-camera.board.so"},
        {"boar", "vendor-camera.default.so"},
        {"missing", "vendor-camera.default.so"},
    };
    use(KQ_VARIANT_HAL_DIR);
    for (const auto &c : cases) {
        const char *shown = c.selected ? c.selected : "(unset)";
        if (c.selected)
            setenv("ro.hardware.vendor-camera", c.selected, 1);
        else
            unsetenv("ro.hardware.vendor-camera");
        const hw_module_t *module = nullptr;
        ASSERT_EQ(hw_get_module("vendor-camera", &module), 0) << shown;
        Dl_info info{};
        ASSERT_NE(dladdr(module, &info), 0) << shown;
        EXPECT_EQ(std::string(info.dli_fname), std::string(KQ_VARIANT_HAL_DIR "/") + c.file) << shown;
    }
    unsetenv("ro.hardware.vendor-camera");
    // A variant selected in no directory and no default: nothing.
    setenv("ro.hardware.vendor-camera", "board", 1);
    use(KQ_BAD_HAL_DIR);
    const hw_module_t *module = nullptr;
    EXPECT_EQ(hw_get_module("vendor-camera", &module), -ENOENT);
    unsetenv("ro.hardware.vendor-camera");
}

}  // namespace
