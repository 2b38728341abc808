// A plain driver for the fuzz targets, for builds without libFuzzer (the
// CTest run, GCC): replays every file given (or every file of a folder
// given), then, with -mutations=N, N inputs made from them by the kinds of
// change a fuzzer makes (bit flips, truncations, spans deleted, inserted or
// copied from another input). The same target source links either way.
//
//   replay_model_bytes [-mutations=N] [-seed=S] FILE_OR_FOLDER...

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Input = std::vector<std::uint8_t>;

Input read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Input(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void collect(const std::filesystem::path& path, std::vector<Input>& inputs) {
    if (std::filesystem::is_directory(path)) {
        for (const auto& entry : std::filesystem::directory_iterator(path))
            if (entry.is_regular_file()) inputs.push_back(read_file(entry.path()));
    } else {
        inputs.push_back(read_file(path));
    }
}

// One input derived from `base` (and `donor` for copied spans).
Input mutate(const Input& base, const Input& donor, std::mt19937_64& rng) {
    Input out = base;
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    const int changes = 1 + static_cast<int>(pick(4));
    for (int c = 0; c < changes; ++c) {
        const std::size_t at = pick(out.size() + 1);
        switch (pick(5)) {
            case 0:  // bit flip
                if (!out.empty()) out[pick(out.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
                break;
            case 1:  // truncation
                out.resize(at);
                break;
            case 2:  // a span deleted
                out.erase(out.begin() + static_cast<std::ptrdiff_t>(at),
                          out.begin() + static_cast<std::ptrdiff_t>(std::min(out.size(), at + 1 + pick(16))));
                break;
            case 3:  // a span of one byte inserted
                out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), 1 + pick(8),
                           static_cast<std::uint8_t>(pick(256)));
                break;
            default: {  // a span copied from the donor
                const std::size_t from = pick(donor.size());
                for (std::size_t k = 0, n = 1 + pick(16); k < n && at + k < out.size() && from + k < donor.size(); ++k)
                    out[at + k] = donor[from + k];
            }
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    long mutations = 0;
    std::uint64_t seed = 1;
    std::vector<Input> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("-mutations=", 0) == 0) {
            mutations = std::strtol(arg.c_str() + 11, nullptr, 10);
        } else if (arg.rfind("-seed=", 0) == 0) {
            seed = std::strtoull(arg.c_str() + 6, nullptr, 10);
        } else {
            collect(arg, inputs);
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs: give files or folders of seeds\n");
        return 2;
    }
    for (const Input& in : inputs) LLVMFuzzerTestOneInput(in.data(), in.size());
    std::mt19937_64 rng(seed);
    for (long m = 0; m < mutations; ++m) {
        const Input& base = inputs[rng() % inputs.size()];
        const Input& donor = inputs[rng() % inputs.size()];
        const Input in = mutate(base, donor, rng);
        LLVMFuzzerTestOneInput(in.data(), in.size());
    }
    std::printf("%zu inputs replayed, %ld mutations run\n", inputs.size(), mutations);
    return 0;
}
