// Replays fuzz inputs through LLVMFuzzerTestOneInput without libFuzzer, so the
// seed corpus runs as a plain test in every build.  Arguments are files or
// directories of files.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

static int replay(const std::filesystem::path& p)
{
	std::ifstream in(p, std::ios::binary);
	if (!in)
		return 0;
	std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
	return 1;
}

int main(int argc, char** argv)
{
	if (LLVMFuzzerInitialize)
		LLVMFuzzerInitialize(&argc, &argv);
	int count = 0;
	for (int i = 1; i < argc; i++) {
		std::filesystem::path p(argv[i]);
		if (std::filesystem::is_directory(p)) {
			for (auto& e : std::filesystem::recursive_directory_iterator(p))
				if (e.is_regular_file())
					count += replay(e.path());
		} else {
			count += replay(p);
		}
	}
	std::printf("replayed %d inputs\n", count);
	return count > 0 ? 0 : 1;
}
