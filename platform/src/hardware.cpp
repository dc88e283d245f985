#include <hardware/hardware.h>

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

// The file <id>.<variant>.so in the first directory of HAL_LIBRARY_PATH
// that has it, or "".
std::string find_module_file(const char *id, const std::string &variant)
{
    const char *search = getenv("HAL_LIBRARY_PATH");
    if (search == nullptr)
        return std::string();
    std::string dirs = search;
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        if (end > start) {
            std::string path = dirs.substr(start, end - start) + "/" + id + "." + variant + ".so";
            if (access(path.c_str(), R_OK) == 0)
                return path;
        }
        start = end + 1;
    }
    return std::string();
}

// The device's choice first, as the platform's loader makes it: the
// variant the property ro.hardware.<id> names (here the environment
// variable of that name stands for the property), then "default".
std::string find_module_file(const char *id)
{
    const char *chosen = getenv((std::string("ro.hardware.") + id).c_str());
    std::string path;
    if (chosen != nullptr && *chosen != '\0')
        path = find_module_file(id, chosen);
    return path.empty() ? find_module_file(id, "default") : path;
}

}  // namespace

extern "C" int hw_get_module(const char *id, const struct hw_module_t **module)
{
    if (id == nullptr || module == nullptr)
        return -EINVAL;
    std::string path = find_module_file(id);
    if (path.empty())
        return -ENOENT;
    void *handle = dlopen(path.c_str(), RTLD_NOW);
    if (handle == nullptr)
        return -EINVAL;
    auto *hmi = static_cast<struct hw_module_t *>(dlsym(handle, HAL_MODULE_INFO_SYM_AS_STR));
    if (hmi == nullptr || hmi->id == nullptr || strcmp(hmi->id, id) != 0) {
        dlclose(handle);
        return -EINVAL;
    }
    hmi->dso = handle;
    *module = hmi;
    return 0;
}
