// SPDX-License-Identifier: ISC
// Replays fuzz inputs through a target's LLVMFuzzerTestOneInput without
// libFuzzer, so any compiler and any build (cross builds under emulation
// included) re-checks every seed and every reproducer kept in the corpus.
//
//   NAME_replay PATH...   each PATH a file, or a directory whose files run
//                         in name order
//
// A failing input ends the run the way it fails under the fuzzer (abort, a
// sanitizer report); the last "replay:" line names it.
// 64-bit directory and stat records on 32-bit targets too: a host file
// system's inode numbers overflow the old ones (seen under qemu-mips).
#define _FILE_OFFSET_BITS 64

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Optional in a target: run once before the first input.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

bool read_file(const std::string &path, std::vector<uint8_t> *out) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        return false;
    }
    out->clear();
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out->insert(out->end(), buf, buf + n);
    }
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// The files to replay for one argument; false when it names nothing usable.
bool inputs_of(const std::string &path, std::vector<std::string> *files) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        files->push_back(path);
        return true;
    }
    DIR *dir = opendir(path.c_str());
    if (!dir) {
        return false;
    }
    std::vector<std::string> names;
    while (struct dirent *e = readdir(dir)) {
        std::string full = path + "/" + e->d_name;
        if (e->d_name[0] != '.' && stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            names.push_back(full);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    files->insert(files->end(), names.begin(), names.end());
    return true;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        if (!inputs_of(argv[i], &files)) {
            fprintf(stderr, "replay: cannot read %s\n", argv[i]);
            return 2;
        }
    }
    if (files.empty()) {
        fprintf(stderr, "replay: no inputs (a corpus must hold at least one)\n");
        return 2;
    }
    if (LLVMFuzzerInitialize) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    std::vector<uint8_t> data;
    for (const std::string &file : files) {
        if (!read_file(file, &data)) {
            fprintf(stderr, "replay: cannot read %s\n", file.c_str());
            return 2;
        }
        printf("replay: %s (%zu bytes)\n", file.c_str(), data.size());
        fflush(stdout);
        // A copy of exactly the input's size, as the fuzzer hands it over,
        // so a read past the end is caught by the address sanitizer.
        uint8_t *copy = static_cast<uint8_t *>(malloc(data.size() ? data.size() : 1));
        std::copy(data.begin(), data.end(), copy);
        LLVMFuzzerTestOneInput(copy, data.size());
        free(copy);
    }
    printf("replay: %zu inputs, all passed\n", files.size());
    return 0;
}
