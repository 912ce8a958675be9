// Reads what a program or shared library asks of the dynamic linker: its
// exported and imported dynamic symbols and the libraries it needs.
#pragma once
#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct Elf {
	std::vector<char> file;
	std::vector<std::string> exported, imported, needed;
	int functions = 0;  // exported symbols that are functions
};

template <typename T> inline const T *at(const std::vector<char> &f, uint64_t off)
{
	return off + sizeof(T) <= f.size() ? (const T *)(f.data() + off) : nullptr;
}

inline const char *str(const std::vector<char> &f, const ElfW(Shdr) *strtab, uint64_t off)
{
	if (!strtab || off >= strtab->sh_size || strtab->sh_offset + strtab->sh_size > f.size())
		return "";
	return f.data() + strtab->sh_offset + off;
}

// Reads the dynamic symbol table and the dynamic section from the file.
inline int readelf(const char *path, Elf &e)
{
	std::ifstream in(path, std::ios::binary);
	e.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	const auto *eh = at<ElfW(Ehdr)>(e.file, 0);
	if (!eh || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_shentsize != sizeof(ElfW(Shdr)))
		return 0;
	auto section = [&](unsigned i) { return at<ElfW(Shdr)>(e.file, eh->e_shoff + (uint64_t)i * sizeof(ElfW(Shdr))); };
	for (unsigned i = 0; i < eh->e_shnum; i++) {
		const auto *shdr = section(i);
		if (!shdr)
			return 0;
		const auto *strtab = section(shdr->sh_link);
		if (shdr->sh_type == SHT_DYNSYM) {
			for (uint64_t off = shdr->sh_offset + sizeof(ElfW(Sym)); off < shdr->sh_offset + shdr->sh_size; off += sizeof(ElfW(Sym))) {
				const auto *sym = at<ElfW(Sym)>(e.file, off);
				if (!sym)
					return 0;
				std::string name = str(e.file, strtab, sym->st_name);
				if (sym->st_shndx == SHN_UNDEF) {
					e.imported.push_back(name);
				} else if (ELF64_ST_BIND(sym->st_info) != STB_LOCAL) {
					e.exported.push_back(name);
					e.functions += ELF64_ST_TYPE(sym->st_info) == STT_FUNC;
				}
			}
		}
		if (shdr->sh_type == SHT_DYNAMIC) {
			for (uint64_t off = shdr->sh_offset; off < shdr->sh_offset + shdr->sh_size; off += sizeof(ElfW(Dyn))) {
				const auto *dyn = at<ElfW(Dyn)>(e.file, off);
				if (!dyn)
					return 0;
				if (dyn->d_tag == DT_NEEDED)
					e.needed.push_back(str(e.file, strtab, dyn->d_un.d_val));
			}
		}
	}
	return 1;
}

