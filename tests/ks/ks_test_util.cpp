/*
 * Builds byte fixtures for the kiptor tests: NV images with a 60-byte header (name in the first 32
 * bytes, then little-endian version, item count and parti_size at 32, 36 and 40). These images are
 * placed into an oem area of SCL_SHARED_EFS_RAM_SIZE, into an a2m output, or into a partition, and
 * each is sealed with the library's CRC routine. It also provides temporary directories and files
 * that clean up after themselves, plus helpers to read, write and plant files with a chosen owner
 * and mode.
 */
#include "ks_test_util.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "nv_bk_parti_lib.h"
#include "process.h"

const char *const kStaName = "VESK_STA_NVBK";
const char *const kDycName = "VESK_DYC_NVBK";

// Least significant byte first, so 0x00010002 becomes 02 00 01 00. The caller must leave four
// bytes of room at at.
void put_le32(Bytes &bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// The body is filled from mt19937 seeded with seed, so the same seed gives the same bytes on every
// run. The buffer is never under 60 bytes, so the header fits even when parti_size is smaller. A
// name is truncated to 32 bytes and is zero-padded when shorter.
Bytes make_image(const std::string &name, uint32_t parti_size, uint32_t seed,
                 uint32_t flash_parti_ver, int32_t total_nv_item_number)
{
    Bytes image(parti_size < 60 ? 60 : parti_size);
    std::mt19937 random(seed);
    for (unsigned char &b : image)
        b = static_cast<unsigned char>(random());
    memset(image.data(), 0, 32);
    memcpy(image.data(), name.data(), name.size() < 32 ? name.size() : 32);
    put_le32(image, 32, flash_parti_ver);
    put_le32(image, 36, static_cast<uint32_t>(total_nv_item_number));
    put_le32(image, 40, parti_size);
    image.resize(parti_size < 60 ? 60 : parti_size);
    return image;
}

Bytes header_only(const std::string &name, uint32_t parti_size)
{
    Bytes image = make_image(name, 60);
    put_le32(image, 40, parti_size);
    return image;
}

Bytes a2m_output(const Bytes &area)
{
    Bytes file(OEM_DATA_FILE_HEADER_SIZE);
    oem_data_file_header_bytes(file.data());
    file.insert(file.end(), area.begin(), area.end());
    return file;
}

void seal(Bytes &region)
{
    // Runs the library's CRC routine over the whole region; the size is narrowed to 32 bits.
    gen_crc_in_buffer(region.data(), static_cast<uint32_t>(region.size()));
}

Bytes partition_bytes(const Bytes &image, size_t size)
{
    // The image must be no longer than size. Sealing comes after the copy, so the CRC covers the
    // image.
    Bytes partition(size, 0);
    memcpy(partition.data(), image.data(), image.size());
    seal(partition);
    return partition;
}

Bytes oem_area(const std::vector<std::pair<uint32_t, Bytes>> &placed)
{
    Bytes area(SCL_SHARED_EFS_RAM_SIZE, 0);
    for (const auto &item : placed) {
        // Room ends CRC_VAL_SIZE bytes before the end, so a placed image is clipped rather than
        // copied over the tail or past the buffer. The offset must not exceed size minus
        // CRC_VAL_SIZE. Later entries overwrite earlier ones where they overlap.
        size_t room = area.size() - CRC_VAL_SIZE - item.first;
        memcpy(area.data() + item.first, item.second.data(),
               item.second.size() < room ? item.second.size() : room);
    }
    seal(area);
    return area;
}

uint16_t crc_over(const Bytes &bytes)
{
    uint16_t crc = 0;
    // crc16_update takes a 16-bit length, so the bytes are fed in chunks of at most 1024, starting
    // from 0. For example, 2500 bytes go in as 1024, 1024 and 452.
    for (size_t at = 0; at < bytes.size(); at += 1024) {
        size_t n = bytes.size() - at < 1024 ? bytes.size() - at : 1024;
        crc = crc16_update(crc, bytes.data() + at, static_cast<uint16_t>(n));
    }
    return crc;
}

Folder::Folder()
{
    char dir[] = "/tmp/kiptor-test.XXXXXX";
    // mkdtemp replaces the XXXXXX in place and makes the directory with mode 0700.
    if (mkdtemp(dir) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = dir;
}

Folder::~Folder()
{
    // rm -rf also removes anything the test left inside the folder.
    run_process({"/bin/rm", "-rf", path_});
}

TempPath::TempPath()
{
    char dir[] = "/tmp/kiptor-test.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    // The file itself is not created until write is called; exists() reports false before then.
    path_ = dir_ + "/file";
}

TempPath::~TempPath()
{
    unlink(path_.c_str());
    // rmdir fails quietly if other files were left in the directory.
    rmdir(dir_.c_str());
}

void write_file(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The stream is truncated on open, and a failed flush is the only error that throws.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

std::string plant_file(const std::string &folder, mode_t folder_mode, uid_t folder_owner,
                       const std::string &name, const Bytes &bytes, uid_t owner)
{
    const std::string path = folder + "/" + name;
    // mkdir fails, and this throws, if the folder already exists. The owner is given as both uid
    // and gid, and folder_mode is applied last.
    if (mkdir(folder.c_str(), 0700) != 0 || chown(folder.c_str(), folder_owner, folder_owner) != 0 ||
        chmod(folder.c_str(), folder_mode) != 0)
        throw std::runtime_error(std::string("cannot make ") + folder + ": " + strerror(errno));
    write_file(path, bytes);
    // The planted file is left mode 0666 whatever the folder mode is.
    if (chown(path.c_str(), owner, owner) != 0 || chmod(path.c_str(), 0666) != 0)
        throw std::runtime_error(std::string("cannot plant ") + path + ": " + strerror(errno));
    return path;
}

Bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file yields an empty Bytes rather than an error.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void TempPath::write(const Bytes &bytes) const
{
    write_file(path_, bytes);
}

Bytes TempPath::read() const
{
    return read_file(path_);
}

bool TempPath::exists() const
{
    struct stat st;
    // True for anything stat can see at the path, not only a regular file.
    return stat(path_.c_str(), &st) == 0;
}
