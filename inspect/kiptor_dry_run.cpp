/* kiptor's own flows, run with nothing written: in a child process, with a
 * system record in place of the real one. It opens every path only for
 * reading and holds what kiptor reads (a partition, the OEM data file)
 * whole in memory; writes, flushes, reservations, cuts and removals land
 * there. What only a write would tell the system says beforehand: a
 * read-only device (BLKROGET), a read-only file system and the room left on
 * one (statvfs) and the blocks a file holds where kiptor writes it
 * (SEEK_DATA), whether a folder exists and may be written (a name made or
 * removed in it: immutable, append-only), a file the
 * kernel keeps from writing (immutable, append-only), and a file system
 * that cannot reserve space (an ext2/3/4 file without extents). Whether a
 * device fails the writes it takes is the one thing no read can tell. */
#include "kiptor_inspect.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <stdint.h>
#include <unistd.h>

#include "kiptor.h"
#include "kiptor_system.h"

/* The kernel's own values, for C libraries whose headers predate them. */
#ifndef SEEK_DATA
#define SEEK_DATA 3
#endif
#ifndef SEEK_HOLE
#define SEEK_HOLE 4
#endif
#ifndef FS_EXTENT_FL
#define FS_EXTENT_FL 0x00080000
#endif
#ifndef FS_INLINE_DATA_FL
#define FS_INLINE_DATA_FL 0x10000000
#endif

namespace {

/* Descriptors handed out for files the run creates, above any real one. */
const int CREATED_FD_BASE = 1000;
const unsigned MAX_FILES = 16;
/* Larger content is not held: kiptor takes no larger partition. */
const uint64_t MAX_HELD = VESK_NV_BK_MAX_PARTI_SIZE;
/* kiptor reserves and writes its file from byte 0 to here and no further:
 * the blocks a file holds beyond give it no room there. */
const uint64_t ROOM_RANGE = OEM_DATA_FILE_SIZE;
/* No file system gives blocks smaller than a sector. */
const uint64_t SMALLEST_BLOCK = 512;
const unsigned MAX_RANGE_BLOCKS = (ROOM_RANGE + SMALLEST_BLOCK - 1) / SMALLEST_BLOCK;
/* ext2/3's block map: the blocks a file's first blocks are addressed by
 * directly; each further block goes through blocks of 4-byte addresses. */
const uint64_t DIRECT_BLOCKS = 12;
const uint64_t BLOCK_ADDRESS_SIZE = 4;

/* Whether the file system reserves space for a file (fallocate). */
enum reservation { RESERVES, CANNOT_RESERVE, MAY_NOT_RESERVE };

/* File systems by statfs's f_type: those that reserve space for every file
 * they hold (ext4 for those with extents) and those that reserve for none;
 * of others it is not known without trying (btrfs: a reservation does not
 * cover rewriting blocks, which copy-on-write takes anew). */
const struct {
    unsigned long type;
    enum reservation reservation;
} reservations[] = {
    {0x01021994, RESERVES},       /* tmpfs */
    {0xEF53, RESERVES},           /* ext4 */
    {0xF2F52010, RESERVES},       /* f2fs */
    {0x58465342, RESERVES},       /* xfs */
    {0x858458f6, CANNOT_RESERVE}, /* ramfs */
};

struct dry_file {
    bool used;
    int fd;
    int real_fd; /* -1 for a file the run creates */
    mode_t mode;
    bool writable;
    bool read_only_device;
    bool held; /* data holds the content */
    unsigned char *data;
    uint64_t size;
    uint64_t position;
    /* regular files: the blocks the file holds within ROOM_RANGE (one bit
     * each), the bytes of those it holds elsewhere (beyond the range, and
     * the block map's own), the bytes the file system can still give, and
     * its block size */
    unsigned char block_held[(MAX_RANGE_BLOCKS + 7) / 8];
    uint64_t held_elsewhere;
    uint64_t room;
    uint64_t block;
    /* an ext2/3/4 file without extents: its blocks are addressed through
     * blocks of its own */
    bool block_mapped;
    /* ext4 may take blocks for a reservation besides the file's own: those
     * of its extent tree where free space is scattered (extent_tree), and
     * whole clusters where they are larger than blocks, of a size it does
     * not tell (clustered) */
    bool extent_tree;
    bool clustered;
    enum reservation reservation;
};

dry_file files[MAX_FILES];
dry_run_result *result;
const dry_run_setup *setup;

dry_file *file_of(int fd)
{
    for (dry_file &file : files)
        if (file.used && file.fd == fd)
            return &file;
    return NULL;
}

dry_file *new_file()
{
    for (unsigned i = 0; i < MAX_FILES; ++i)
        if (!files[i].used) {
            memset(&files[i], 0, sizeof(files[i]));
            files[i].used = true;
            files[i].real_fd = -1;
            return &files[i];
        }
    return NULL;
}

/* Whether fd is a file or folder on an ext2/3/4 file system without
 * extents: its blocks are addressed by a block map, and the file system
 * cannot reserve space for a file that has one. A file takes extents from
 * the file system's feature, which a folder made there shows as well
 * (unless its entries lie within its inode). */
bool block_mapped(int fd)
{
    struct statfs fs;
    int flags = 0;
    return fstatfs(fd, &fs) == 0 && fs.f_type == EXT4_SUPER_MAGIC &&
           ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags & (FS_EXTENT_FL | FS_INLINE_DATA_FL)) == 0;
}

/* Whether the file system reserves space for the file at fd, or for a
 * file made in the folder at fd. */
enum reservation reservation_for(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return MAY_NOT_RESERVE;
    if (block_mapped(fd))
        return CANNOT_RESERVE;
    for (const auto &known : reservations)
        if (static_cast<unsigned long>(fs.f_type) == known.type)
            return known.reservation;
    return MAY_NOT_RESERVE;
}

/* How the file system lays out and reserves a file at fd, or one made in
 * the folder at fd. */
void take_layout_of(int fd, dry_file *file)
{
    file->block_mapped = block_mapped(fd);
    file->reservation = reservation_for(fd);
}

/* The folder open at folder_fd (as the walk opens it: for nothing but
 * lookups), and how a file made there is laid out. */
int stat_folder(int folder_fd, struct stat *st, struct statvfs *fs, dry_file *layout)
{
    int folder = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return -1;
    int rv = fstat(folder, st) == 0 && fstatvfs(folder, fs) == 0 ? 0 : -1;
    if (rv == 0)
        take_layout_of(folder, layout);
    if (rv == 0 && geteuid() != 0 && faccessat(folder, ".", W_OK | X_OK, 0) != 0)
        rv = -1;
    close(folder);
    return rv;
}

/* Refuses, with the kernel's reason, a change to the folder open at
 * folder_fd (a name made or removed in it): a read-only file system
 * (EROFS); an immutable folder, or when removing, an append-only one
 * (EPERM). */
bool folder_changeable(int folder_fd, bool removing)
{
    int folder = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return false;
    struct statvfs fs;
    int flags = 0;
    int err = 0;
    if (fstatvfs(folder, &fs) == 0 && (fs.f_flag & ST_RDONLY))
        err = EROFS;
    else if (ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 &&
             ((flags & FS_IMMUTABLE_FL) || (removing && (flags & FS_APPEND_FL))))
        err = EPERM;
    close(folder);
    errno = err;
    return err == 0;
}

/* The blocks ext4 keeps back for its own metadata, which no file takes,
 * not even root's (statvfs counts them free): its reserved_clusters in
 * sysfs, by the device the file system lies on. 0 where not told. */
uint64_t blocks_ext4_keeps(int fd)
{
    struct stat st;
    struct statfs fs;
    if (fstat(fd, &st) != 0 || fstatfs(fd, &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC)
        return 0;
    char link[64], device[PATH_MAX], count_path[PATH_MAX + 64];
    snprintf(link, sizeof(link), "/sys/dev/block/%u:%u", major(st.st_dev), minor(st.st_dev));
    ssize_t length = readlink(link, device, sizeof(device) - 1);
    if (length <= 0)
        return 0;
    device[length] = '\0';
    const char *name = strrchr(device, '/');
    snprintf(count_path, sizeof(count_path), "/sys/fs/ext4/%s/reserved_clusters",
             name != NULL ? name + 1 : device);
    FILE *file = fopen(count_path, "re");
    unsigned long long kept = 0;
    if (file == NULL)
        return 0;
    if (fscanf(file, "%llu", &kept) != 1)
        kept = 0;
    fclose(file);
    return kept;
}

/* What ext4 may take besides the counted blocks, for the file at fd or one
 * made in the folder at fd. Its clusters show where fd holds more blocks
 * than its size and one more (an attribute block) account for. */
void take_ext4_doubts(int fd, const struct statvfs &fs, dry_file *file)
{
    struct statfs type;
    struct stat st;
    file->extent_tree = fstatfs(fd, &type) == 0 && type.f_type == EXT4_SUPER_MAGIC;
    if (!file->extent_tree || fstat(fd, &st) != 0 || fs.f_frsize == 0)
        return;
    uint64_t size_blocks = (static_cast<uint64_t>(st.st_size) + fs.f_frsize - 1) / fs.f_frsize;
    file->clustered = static_cast<uint64_t>(st.st_blocks) * 512 >= (size_blocks + 2) * fs.f_frsize;
}

/* The most blocks ext4's extent tree takes for blocks of a file, one extent
 * each where free space is scattered: the inode holds 4 extents, a tree
 * block (block - 12) / 12 entries. */
uint64_t extent_tree_blocks(uint64_t blocks, uint64_t block)
{
    const uint64_t in_inode = 4, per_block = block > 12 ? (block - 12) / 12 : 1;
    uint64_t total = 0;
    for (uint64_t level = blocks; level > in_inode;) {
        level = (level + per_block - 1) / per_block;
        total += level;
    }
    return total;
}

/* Whether a reservation of need bytes, which the counted room holds, may
 * still find the file system without the room ext4 takes besides. */
bool room_in_doubt(const dry_file *file, uint64_t need)
{
    if (need == 0 || !file->extent_tree || file->block_mapped)
        return false;
    if (file->clustered)
        return true;
    uint64_t blocks = (need + file->block - 1) / file->block;
    return file->room - need < extent_tree_blocks(blocks, file->block) * file->block;
}

/* The room a file on fs, at fd (or in the folder at fd), may still take,
 * and the block it takes it in. */
void take_room_on(int fd, const struct statvfs &fs, dry_file *file)
{
    take_ext4_doubts(fd, fs, file);
    /* root takes the blocks kept for it too, but not those ext4 keeps */
    uint64_t blocks = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    uint64_t kept = geteuid() == 0 ? blocks_ext4_keeps(fd) : 0;
    blocks = blocks > kept ? blocks - kept : 0;
    /* one that counts no blocks (ramfs) takes what memory holds */
    file->room = fs.f_blocks == 0 ? UINT64_MAX : blocks * fs.f_frsize;
    file->block = fs.f_frsize != 0 ? fs.f_frsize : 1;
}

bool held_block(const dry_file *file, uint64_t index)
{
    return index < MAX_RANGE_BLOCKS && (file->block_held[index / 8] >> (index % 8) & 1) != 0;
}

void set_held(dry_file *file, uint64_t index, bool held)
{
    if (index >= MAX_RANGE_BLOCKS)
        return;
    unsigned bit = 1u << (index % 8);
    unsigned char &byte = file->block_held[index / 8];
    byte = static_cast<unsigned char>(held ? byte | bit : byte & ~bit);
}

/* The number of blocks up to the last one the file holds in the range. */
uint64_t blocks_to_last_held(const dry_file *file)
{
    for (uint64_t index = MAX_RANGE_BLOCKS; index > 0; --index)
        if (held_block(file, index - 1))
            return index;
    return 0;
}

/* The blocks of ext2/3's block map that address a file's first `blocks`
 * blocks: past the direct ones, a single, a double and a triple indirect
 * tree, each level a block per block's worth of addresses. */
uint64_t map_blocks(uint64_t blocks, uint64_t block)
{
    uint64_t per_block = block / BLOCK_ADDRESS_SIZE;
    uint64_t left = blocks > DIRECT_BLOCKS ? blocks - DIRECT_BLOCKS : 0;
    uint64_t total = 0;
    uint64_t span = per_block; /* the blocks a tree of this depth addresses */
    for (int depth = 1; depth <= 3 && left != 0 && per_block != 0; ++depth, span *= per_block) {
        uint64_t here = left < span ? left : span;
        for (uint64_t level = per_block; level <= span; level *= per_block)
            total += (here + level - 1) / level;
        left -= here;
    }
    return total;
}

/* What block index costs the file system, in blocks, when the file holds
 * blocks up to top: none when held, else the block and, in a block map,
 * the map blocks first needed to reach it. */
uint64_t block_cost(const dry_file *file, uint64_t index, uint64_t top)
{
    if (held_block(file, index))
        return 0;
    if (!file->block_mapped || index < top)
        return 1;
    return 1 + map_blocks(index + 1, file->block) - map_blocks(top, file->block);
}

/* Gives a regular file the blocks of bytes from to end it does not hold,
 * in order, as long as the file system has room: the end of the bytes it
 * now holds room for (from when none; end when all). all: every block or
 * none, as a reservation is made. */
uint64_t take_blocks(dry_file *file, uint64_t from, uint64_t end, bool all)
{
    if (file->room == UINT64_MAX)
        return end; /* a file of the setup's, or on a file system that counts no blocks */
    uint64_t block = file->block;
    uint64_t first = from / block, last = (end + block - 1) / block;
    uint64_t top = blocks_to_last_held(file);
    if (all) {
        uint64_t need = 0;
        for (uint64_t index = first, reach = top; index < last; ++index) {
            need += block_cost(file, index, reach) * block;
            reach = index + 1 > reach ? index + 1 : reach;
        }
        if (need > file->room)
            return from;
        if (room_in_doubt(file, need))
            result->room_unknown = 1;
    }
    for (uint64_t index = first; index < last; ++index) {
        uint64_t cost = block_cost(file, index, top) * block;
        if (cost > file->room)
            return index * block > from ? index * block : from;
        file->room -= cost;
        set_held(file, index, true);
        top = index + 1 > top ? index + 1 : top;
    }
    return end;
}

/* Cut to length: the blocks from there on go back to the file system; cut
 * to nothing, every block the file holds. */
void give_back_blocks(dry_file *file, uint64_t length)
{
    if (file->room == UINT64_MAX || file->block == 0)
        return;
    for (uint64_t index = (length + file->block - 1) / file->block; index < MAX_RANGE_BLOCKS; ++index)
        if (held_block(file, index)) {
            set_held(file, index, false);
            file->room += file->block;
        }
    if (length == 0) {
        file->room += file->held_elsewhere;
        file->held_elsewhere = 0;
    }
}

/* The blocks the file holds: within ROOM_RANGE as SEEK_DATA and SEEK_HOLE
 * tell them (a file system that cannot tell calls all of a file data), the
 * rest of its st_blocks elsewhere. */
void map_held_blocks(dry_file *file)
{
    struct stat st;
    uint64_t block = file->block;
    off_t range_end = static_cast<off_t>((ROOM_RANGE + block - 1) / block * block);
    uint64_t in_range = 0;
    off_t data = lseek(file->real_fd, 0, SEEK_DATA);
    while (data >= 0 && data < range_end) {
        off_t hole = lseek(file->real_fd, data, SEEK_HOLE);
        if (hole < 0)
            break;
        uint64_t last = (static_cast<uint64_t>(hole < range_end ? hole : range_end) + block - 1) / block;
        for (uint64_t index = static_cast<uint64_t>(data) / block; index < last; ++index)
            if (!held_block(file, index) && index < MAX_RANGE_BLOCKS) {
                set_held(file, index, true);
                in_range += block;
            }
        data = lseek(file->real_fd, hole, SEEK_DATA);
    }
    lseek(file->real_fd, 0, SEEK_SET);
    uint64_t allocated = fstat(file->real_fd, &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
    file->held_elsewhere = allocated > in_range ? allocated - in_range : 0;
}

bool resize(dry_file *file, uint64_t size)
{
    if (size > MAX_HELD) {
        errno = EFBIG;
        return false;
    }
    unsigned char *data = static_cast<unsigned char *>(realloc(file->data, size != 0 ? size : 1));
    if (data == NULL) {
        errno = ENOMEM;
        return false;
    }
    if (size > file->size)
        memset(data + file->size, 0, size - file->size);
    file->data = data;
    file->size = size;
    return true;
}

/* A file the run would create where nothing stands. */
int create(int folder_fd, mode_t mode)
{
    struct stat folder;
    struct statvfs fs;
    dry_file layout;
    if (stat_folder(folder_fd, &folder, &fs, &layout) != 0)
        return -1;
    if (!S_ISDIR(folder.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    if (!folder_changeable(folder_fd, false))
        return -1;
    /* a file system that counts inodes has one for the file, or none */
    if (fs.f_files != 0 && (geteuid() == 0 ? fs.f_ffree : fs.f_favail) == 0) {
        errno = ENOSPC;
        return -1;
    }
    dry_file *file = new_file();
    if (file == NULL) {
        errno = EMFILE;
        return -1;
    }
    file->fd = CREATED_FD_BASE + static_cast<int>(file - files);
    file->mode = S_IFREG | (mode & 07777);
    file->writable = file->held = true;
    take_room_on(folder_fd, fs, file);
    file->block_mapped = layout.block_mapped;
    file->reservation = layout.reservation;
    result->created = 1;
    return file->fd;
}

/* A regular file kiptor changes that was too large to hold
 * (DRY_RUN_MAX_FILE): the run goes
 * on as if the change failed, and its result says it is not known. */
bool changes_unheld_file(dry_file *file)
{
    if (!S_ISREG(file->mode) || file->held)
        return false;
    result->too_large = 1;
    errno = EFBIG;
    return true;
}

bool hold_content(dry_file *file)
{
    uint64_t size = 0;
    if (S_ISREG(file->mode)) {
        struct stat st;
        if (fstat(file->real_fd, &st) != 0)
            return false;
        size = static_cast<uint64_t>(st.st_size);
    } else if (S_ISBLK(file->mode)) {
        if (ioctl(file->real_fd, BLKGETSIZE64, &size) != 0)
            return true; /* kiptor's own size query will say so */
    } else {
        return true; /* read as it is, if ever */
    }
    if (size > (S_ISREG(file->mode) ? DRY_RUN_MAX_FILE : MAX_HELD))
        return true;
    if (!resize(file, size))
        return false;
    for (uint64_t done = 0; done < size;) {
        ssize_t got = pread(file->real_fd, file->data + done, size - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            file->size = done; /* reads end here, as they would */
            break;
        }
        done += static_cast<uint64_t>(got);
    }
    file->held = true;
    return true;
}

/* The flags the kernel keeps a file from writing by: an immutable file is
 * opened for no write, an append-only one only to append. */
bool kept_from_writing(int fd, int open_flags)
{
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        return false; /* a file system without them */
    return (flags & FS_IMMUTABLE_FL) != 0 ||
           ((flags & FS_APPEND_FL) != 0 && ((open_flags & O_APPEND) == 0 || (open_flags & O_TRUNC)));
}

/* Refuses what opening name, in the folder open at folder_fd, for writing
 * with open_flags would refuse, in the kernel's order. */
bool writable(int folder_fd, const char *name, int open_flags, dry_file *file)
{
    struct statvfs fs;
    if (S_ISDIR(file->mode)) {
        errno = EISDIR;
        return false;
    }
    bool on_file_system = S_ISREG(file->mode);
    if (on_file_system && fstatvfs(file->real_fd, &fs) == 0) {
        if (fs.f_flag & ST_RDONLY) {
            errno = EROFS;
            return false;
        }
        take_room_on(file->real_fd, fs, file);
        map_held_blocks(file);
        take_layout_of(file->real_fd, file);
    }
    if (on_file_system && kept_from_writing(file->real_fd, open_flags)) {
        errno = EPERM;
        return false;
    }
    if (geteuid() != 0 && faccessat(folder_fd, name, W_OK, 0) != 0)
        return false;
    int read_only = 0;
    if (S_ISBLK(file->mode) && ioctl(file->real_fd, BLKROGET, &read_only) == 0)
        file->read_only_device = read_only != 0;
    file->writable = true;
    return true;
}

/* A file of the setup's, served from memory. */
int open_virtual(const dry_virtual_file &virtual_file, int flags)
{
    dry_file *file = new_file();
    if (file == NULL) {
        errno = EMFILE;
        return -1;
    }
    file->fd = CREATED_FD_BASE + static_cast<int>(file - files);
    file->mode = virtual_file.mode;
    file->writable = (flags & O_ACCMODE) != O_RDONLY;
    if (!resize(file, virtual_file.size)) {
        file->used = false;
        return -1;
    }
    if (virtual_file.data != NULL && virtual_file.size != 0)
        memcpy(file->data, virtual_file.data, virtual_file.size);
    file->held = true;
    file->room = UINT64_MAX;
    file->block = 1;
    return file->fd;
}

/* The last open of kiptor's walk: name in the folder open at folder_fd. */
int dry_open_at(int folder_fd, const char *name, int flags, mode_t mode)
{
    struct stat st;
    if ((flags & O_CREAT) && fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT)
        return create(folder_fd, mode);
    if ((flags & O_CREAT) && (flags & O_EXCL)) {
        errno = EEXIST;
        return -1;
    }
    int real_fd = openat(folder_fd, name,
                         O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (flags & O_NOFOLLOW));
    if (real_fd < 0)
        return -1;
    dry_file *file = new_file();
    int err = EMFILE;
    if (file != NULL && fstat(real_fd, &st) == 0) {
        file->fd = file->real_fd = real_fd;
        file->mode = st.st_mode;
        bool wants_write = (flags & O_ACCMODE) != O_RDONLY;
        if ((!wants_write || writable(folder_fd, name, flags, file)) && hold_content(file)) {
            if ((flags & O_TRUNC) && wants_write && S_ISREG(file->mode))
                file->size = 0;
            return real_fd;
        }
        err = errno;
        free(file->data);
        file->used = false;
    }
    close(real_fd);
    errno = err;
    return -1;
}

/* Walks path as kiptor's real open does, links judged and followed the
 * same way. */
int dry_open(const char *path, int flags, mode_t mode)
{
    for (unsigned i = 0; setup != NULL && i < setup->file_count; ++i)
        if (strcmp(path, setup->files[i].path) == 0)
            return open_virtual(setup->files[i], flags);
    return kiptor_walk_open(path, flags, mode, dry_open_at, NULL);
}

int dry_close(int fd)
{
    dry_file *file = file_of(fd);
    if (file == NULL) {
        errno = EBADF;
        return -1;
    }
    if (file->real_fd >= 0)
        close(file->real_fd);
    free(file->data);
    file->used = false;
    return 0;
}

/* Walks path as the real create does; the folder the walk hands back is
 * held like any file, so that kiptor's close of it closes it. */
int dry_create(const char *path, int flags, mode_t mode, int *folder_fd)
{
    int folder = -1;
    int fd = kiptor_walk_open(path, flags | O_CREAT | O_EXCL, mode, dry_open_at, &folder);
    if (fd < 0)
        return -1;
    dry_file *file = new_file();
    if (file == NULL) {
        close(folder);
        dry_close(fd);
        errno = EMFILE;
        return -1;
    }
    file->fd = file->real_fd = *folder_fd = folder;
    file->mode = S_IFDIR;
    return fd;
}

ssize_t copy_out(dry_file *file, void *data, size_t size, uint64_t at)
{
    if (at >= file->size)
        return 0;
    uint64_t count = file->size - at < size ? file->size - at : size;
    memcpy(data, file->data + at, count);
    return static_cast<ssize_t>(count);
}

ssize_t dry_read(int fd, void *data, size_t size)
{
    dry_file *file = file_of(fd);
    if (file == NULL || !file->held)
        return read(file != NULL ? file->real_fd : fd, data, size);
    ssize_t got = copy_out(file, data, size, file->position);
    file->position += static_cast<uint64_t>(got);
    return got;
}

ssize_t dry_pread(int fd, void *data, size_t size, off_t offset)
{
    dry_file *file = file_of(fd);
    if (file == NULL || !file->held)
        return pread(file != NULL ? file->real_fd : fd, data, size, offset);
    return copy_out(file, data, size, static_cast<uint64_t>(offset));
}

ssize_t dry_write(int fd, const void *data, size_t size)
{
    dry_file *file = file_of(fd);
    if (file == NULL || !file->writable) {
        errno = EBADF;
        return -1;
    }
    if (S_ISBLK(file->mode) && file->read_only_device) {
        errno = EPERM;
        return -1;
    }
    if (changes_unheld_file(file))
        return -1;
    if (!file->held)
        return static_cast<ssize_t>(size); /* a FIFO or a device kiptor refuses before writing */
    uint64_t end = file->position + size;
    if (S_ISBLK(file->mode)) {
        if (file->position >= file->size) {
            errno = ENOSPC;
            return -1;
        }
        end = end < file->size ? end : file->size;
    } else {
        /* as far as the file system has room: a short write, then ENOSPC;
         * within its size, a sparse file needs room for its holes as a
         * growing one does for its new bytes */
        uint64_t room_end = take_blocks(file, file->position, end, false);
        if (room_end <= file->position) {
            errno = ENOSPC;
            return -1;
        }
        end = room_end < end ? room_end : end;
        if (end > file->size && !resize(file, end))
            return -1;
    }
    memcpy(file->data + file->position, data, end - file->position);
    ssize_t written = static_cast<ssize_t>(end - file->position);
    file->position = end;
    result->wrote = 1;
    return written;
}

off64_t dry_lseek64(int fd, off64_t offset, int whence)
{
    dry_file *file = file_of(fd);
    if (file == NULL || !file->held)
        return lseek64(file != NULL ? file->real_fd : fd, offset, whence);
    off64_t base = whence == SEEK_SET ? 0
                   : whence == SEEK_CUR ? static_cast<off64_t>(file->position)
                                        : static_cast<off64_t>(file->size);
    if (base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    file->position = static_cast<uint64_t>(base + offset);
    return static_cast<off64_t>(file->position);
}

int dry_fstat(int fd, struct stat *st)
{
    dry_file *file = file_of(fd);
    if (file == NULL) {
        errno = EBADF;
        return -1;
    }
    if (file->real_fd >= 0) {
        if (fstat(file->real_fd, st) != 0)
            return -1;
    } else {
        memset(st, 0, sizeof(*st));
        st->st_mode = file->mode;
        st->st_uid = geteuid();
        st->st_gid = getegid();
        st->st_nlink = 1;
    }
    if (S_ISREG(file->mode) && file->held)
        st->st_size = static_cast<off_t>(file->size);
    return 0;
}

int dry_set_blocking(int)
{
    return 0;
}

int dry_size_query(int fd, int64_t *size)
{
    dry_file *file = file_of(fd);
    if (file != NULL && file->real_fd < 0 && S_ISBLK(file->mode)) {
        *size = static_cast<int64_t>(file->size);
        return 0;
    }
    if (file == NULL || file->real_fd < 0) {
        errno = ENOTTY;
        return -1;
    }
    return ioctl(file->real_fd, BLKGETSIZE64, size);
}

int dry_read_ahead_query(int fd, long *sectors)
{
    dry_file *file = file_of(fd);
    if (file == NULL || file->real_fd < 0) {
        errno = ENOTTY;
        return -1;
    }
    return ioctl(file->real_fd, BLKRAGET, sectors);
}

int dry_fadvise(int, off64_t, off64_t, int)
{
    return 0;
}

int dry_fsync(int fd)
{
    return file_of(fd) != NULL ? 0 : (errno = EBADF, -1);
}

int dry_fallocate(int fd, int, off_t offset, off_t length)
{
    dry_file *file = file_of(fd);
    if (file != NULL && file->writable && changes_unheld_file(file))
        return -1;
    if (file == NULL || !file->writable || !S_ISREG(file->mode) || !file->held) {
        errno = file == NULL ? EBADF : ENODEV;
        return -1;
    }
    if (file->reservation == CANNOT_RESERVE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (file->reservation == MAY_NOT_RESERVE)
        result->reservation_unknown = 1;
    uint64_t end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(length);
    if (take_blocks(file, static_cast<uint64_t>(offset), end, true) < end) {
        errno = ENOSPC;
        return -1;
    }
    return end > file->size && !resize(file, end) ? -1 : 0;
}

int dry_ftruncate(int fd, off_t length)
{
    dry_file *file = file_of(fd);
    if (file != NULL && file->writable && changes_unheld_file(file))
        return -1;
    if (file == NULL || !file->writable || !file->held) {
        errno = file == NULL ? EBADF : EINVAL;
        return -1;
    }
    if (!resize(file, static_cast<uint64_t>(length)))
        return -1;
    if (S_ISREG(file->mode))
        give_back_blocks(file, static_cast<uint64_t>(length));
    return 0;
}

/* Nothing can take the place of a file that exists only here: it is
 * always still the one created, removed where its folder lets it be. */
int dry_remove_created(int folder_fd, const char *, int)
{
    if (!folder_changeable(folder_fd, true))
        return -1;
    result->removed = 1;
    return 0;
}

/* Each log record goes to the log of the image being handled. */
int dry_log_vprint(int, const char *, const char *fmt, va_list ap)
{
    int slot = kiptor_run_notes != NULL ? kiptor_run_notes->current : 0;
    char *log = result->log[slot >= 0 && slot <= 2 ? slot : 0];
    size_t used = strlen(log);
    if (used + 2 >= DRY_RUN_LOG_SIZE)
        return 0;
    int n = vsnprintf(log + used, DRY_RUN_LOG_SIZE - used - 1, fmt, ap);
    if (n < 0)
        return n;
    used = strlen(log);
    while (used > 0 && log[used - 1] == '\n')
        log[--used] = '\0'; /* one trailing newline is the record's end, as logcat shows it */
    log[used] = '\n';
    log[used + 1] = '\0';
    return n;
}

const struct kiptor_system dry_system = {
    dry_open,       dry_create,     dry_close,        dry_read,       dry_write,
    dry_pread,      dry_lseek64,    dry_fstat,        dry_set_blocking, dry_size_query,
    dry_read_ahead_query, dry_fadvise, dry_fsync,     dry_fallocate,  dry_ftruncate,
    dry_remove_created, dry_log_vprint,
};

/* The child: kiptor's flow with the dry system; standard output (the
 * fatal line) into a pipe of its own. */
void take_setup()
{
    kiptor_destroy_input_file_list();
    kiptor_init_input_file_list();
    for (const char *entry : setup->entries)
        if (entry != NULL)
            kiptor_push_input_to_file_list(entry);
    kiptor_take_option('o', setup->oem_data_path);
}

void run_child(int flow, int out)
{
    dup2(out, STDOUT_FILENO);
    close(out);
    kiptor_system = &dry_system;
    if (setup != NULL)
        take_setup();
    kiptor_run_notes = &result->notes;
    int status = kiptor_run_flow(flow);
    fflush(stdout);
    _exit(status != 0 ? 1 : 0);
}

}  // namespace

dry_run_result *dry_run_flow(int flow, const dry_run_setup *run_setup)
{
    setup = run_setup;
    void *shared = mmap(NULL, sizeof(*result), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                        -1, 0);
    int pipe_fds[2];
    if (shared == MAP_FAILED)
        return NULL;
    if (pipe(pipe_fds) != 0) {
        munmap(shared, sizeof(*result));
        return NULL;
    }
    result = static_cast<dry_run_result *>(shared);
    memset(result, 0, sizeof(*result));
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        run_child(flow, pipe_fds[1]);
    }
    close(pipe_fds[1]);
    int wait_status = 0;
    pid_t waited_for = -1;
    while (child > 0 && (waited_for = waitpid(child, &wait_status, 0)) < 0 && errno == EINTR) {
    }
    bool waited = child > 0 && waited_for == child;
    /* the child writes one fatal line at most: well within a pipe's buffer */
    ssize_t got = read(pipe_fds[0], result->fatal, sizeof(result->fatal) - 1);
    close(pipe_fds[0]);
    if (got > 0 && strncmp(result->fatal, "fatal ", 6) == 0) {
        result->fatal[strcspn(result->fatal, "\n")] = '\0';
        memmove(result->fatal, result->fatal + 6, strlen(result->fatal + 6) + 1);
    } else {
        result->fatal[0] = '\0';
    }
    result->status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    /* allocated only now, so that the child holds no copy of it */
    dry_run_result *out =
        waited ? static_cast<dry_run_result *>(malloc(sizeof(dry_run_result))) : NULL;
    if (out != NULL)
        memcpy(out, result, sizeof(*out));
    munmap(shared, sizeof(*result));
    result = NULL;
    return out;
}

void dry_run_records(char *text, size_t size, const char *log, unsigned last, unsigned drop)
{
    unsigned records = 0;
    for (const char *c = log; *c; ++c)
        records += *c == '\n';
    unsigned end = records > drop ? records - drop : 0;
    unsigned first = last != 0 && end > last ? end - last : 0;
    text[0] = '\0';
    size_t used = 0;
    for (unsigned i = 0; i < end && used < size; ++i) {
        size_t length = strcspn(log, "\n");
        if (i >= first)
            used += snprintf(text + used, size - used, "%s%.*s", i > first ? "; " : "",
                             static_cast<int>(length), log);
        log += length + 1;
    }
}
