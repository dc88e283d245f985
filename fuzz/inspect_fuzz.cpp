// kiptor-inspect's report over arbitrary bytes: as a partition of that size
// (a file and a block device), and laid into an OEM data area kept between
// runs, read as the area alone or as an a2m output, sealed or not as the
// first byte says. The path is taken from the input too. Every JSON report
// is parsed back and checked against the report it was made from.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kiptor_inspect.h"
#include "oem_area_util.h"

namespace {

FILE *sink()
{
    static FILE *null_file = fopen("/dev/null", "w");
    return null_file;
}

std::string hex_of(const std::string &text)
{
    std::string hex;
    char two[3];
    for (unsigned char c : text) {
        snprintf(two, sizeof(two), "%02x", c);
        hex += two;
    }
    return hex;
}

void report(const std::string &path, const unsigned char *data, uint64_t size, int block_device)
{
    inspect_report r;
    inspect_bytes(data, size, block_device, &r);
    inspect_print_text(sink(), path.c_str(), &r);

    char *text = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&text, &length);
    inspect_print_json(out, path.c_str(), &r);
    fclose(out);
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text, text + length);
    } catch (const std::exception &) {
        __builtin_trap();  // not JSON
    }
    free(text);
    bool same_path = doc.contains("path_hex") ? doc["path_hex"] == hex_of(path) : doc["path"] == path;
    if (!same_path || doc["intact"] != (r.problem_count == 0) ||
        doc["problems"].size() != r.problem_count || doc["size"] != size)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The exact size of the input, so that reads past it are caught.
    std::vector<unsigned char> exact(data, data + size);
    std::string path(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data),
                                                                   size < 24 ? size : 24));
    report(path, exact.data(), exact.size(), 0);
    report(path, exact.data(), exact.size(), 1);

    static std::vector<unsigned char> file(OEM_DATA_FILE_SIZE);
    static FuzzArea area(file.data() + OEM_DATA_FILE_HEADER_SIZE);
    oem_data_file_header_bytes(file.data());
    lay_out_area(area, data, size);
    if (size != 0 && data[0] & 1)
        seal_area(area);
    if (size != 0 && data[0] & 2)
        report(path, file.data(), file.size(), 0);
    else
        report(path, area.bytes, SCL_SHARED_EFS_RAM_SIZE, 0);
    return 0;
}
