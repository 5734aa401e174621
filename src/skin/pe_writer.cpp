/*
 * Builds a PE DLL image in memory from the code, data, imports, exports and fix-ups queued on
 * ImageBuilder. Build places the sections in the order .text, .data, .rdata, .reloc, each at a
 * section-aligned RVA. Inside .rdata it lays out imports before exports, so every table's RVA is
 * known before anything points at it. Once all RVAs exist, ApplyFixups patches the absolute
 * addresses and the relocations are packed into per-page blocks. Last, Build writes zero-filled
 * headers and appends each section's bytes while filling in its header, and BuiltImage records
 * where everything landed.
 */
#include "skin/pe_writer.h"

#include <algorithm>
#include <map>

#include "skin/pe_layout.h"

namespace kestrova::skin::pe {
namespace {

// Fixed file offset of the NT headers; WriteHeaders stores it in the DOS header's e_lfanew field,
// and every section header is located from it.
constexpr std::uint32_t kNtOffset = 0x80;

// Rounds up to a multiple of alignment, which must be nonzero: AlignTo(0x1F0, 0x200) gives 0x200,
// and AlignTo(0x200, 0x200) stays 0x200.
std::uint32_t AlignTo(std::uint32_t value, std::uint32_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

void Append(ByteBuffer& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void AppendU16(ByteBuffer& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void AppendU32(ByteBuffer& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

void AppendText(ByteBuffer& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// Pads with zero bytes until the buffer size is a multiple; an already aligned buffer is left
// alone.
void PadTo(ByteBuffer& out, std::size_t multiple) {
  while (out.size() % multiple != 0) {
    out.push_back(0);
  }
}

// One section as Build plans it. rva is assigned by place, and raw is filled only after fix-ups
// have patched the code and data buffers.
struct SectionPlan {
  std::string name;
  std::uint32_t rva = 0;
  std::uint32_t virtualSize = 0;
  ByteBuffer raw;
  std::uint32_t characteristics = 0;
};

// Base relocation blocks, one per 4 KiB page, from (RVA, type) entries.
ByteBuffer RelocationBlocks(std::vector<std::pair<std::uint32_t, std::uint16_t>> relocations) {
  // Sorting by RVA keeps the entries within a page ascending; the stable sort keeps duplicate RVAs
  // in the order they were added.
  std::stable_sort(relocations.begin(), relocations.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // std::map orders the pages, so blocks go out in ascending page order.
  std::map<std::uint32_t, std::vector<std::uint16_t>> pages;
  for (const auto& [rva, type] : relocations) {
    // The page is the RVA with its low 12 bits cleared, and the entry packs the type above the
    // 12-bit page offset: RVA 0x1234 of type 3 goes to page 0x1000 as entry 0x3234.
    pages[rva & ~0xFFFU].push_back(static_cast<std::uint16_t>((type << 12) | (rva & 0xFFF)));
  }
  ByteBuffer reloc;
  for (auto& [page, entries] : pages) {
    // Blocks stay a multiple of four bytes long; the filler is a type-0 entry.
    if (entries.size() % 2 != 0) {
      // A zero entry is type 0 with offset 0, which the loader skips. Three entries become four,
      // giving a block size of 8 + 2*4 = 16.
      entries.push_back(0);
    }
    AppendU32(reloc, page);
    // The block size counts its 8-byte header (page RVA and size) plus two bytes per entry.
    AppendU32(reloc, static_cast<std::uint32_t>(8 + 2 * entries.size()));
    for (std::uint16_t entry : entries) {
      AppendU16(reloc, entry);
    }
  }
  return reloc;
}

// Appends each section's raw bytes, padded to the file alignment, and fills in its header.
void AppendSections(ByteBuffer& out, const std::vector<SectionPlan>& sections,
                    std::uint32_t fileAlignment) {
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const SectionPlan& section = sections[i];
    // Each section starts where the previous one ended. WriteHeaders sized the headers to a
    // file-aligned length, so every raw offset stays file-aligned.
    const auto rawOffset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t rawSize =
        AlignTo(static_cast<std::uint32_t>(section.raw.size()), fileAlignment);
    Append(out, section.raw);
    out.resize(rawOffset + rawSize, 0);
    // The header pointer is taken only after the append and resize, because growing the buffer may
    // reallocate it. The first header sits at 0x80 + 248 = 0x178, and WriteHeaders must already
    // have sized the buffer to cover all headers.
    std::uint8_t* header = out.data() + kNtOffset + kNtHeadersSize + i * kSectionHeaderSize;
    // Names longer than eight bytes are cut to eight; shorter ones rely on the zeros WriteHeaders
    // left in the header.
    std::copy_n(section.name.begin(), std::min<std::size_t>(section.name.size(), 8), header);
    WriteU32(header + kSectionVirtualSize, section.virtualSize);
    WriteU32(header + kSectionVirtualAddress, section.rva);
    WriteU32(header + kSectionSizeOfRawData, rawSize);
    // A section with no raw bytes gets a file pointer of 0 rather than the current end of the
    // file.
    WriteU32(header + kSectionPointerToRawData, rawSize > 0 ? rawOffset : 0);
    WriteU32(header + kSectionCharacteristics, section.characteristics);
  }
}

}  // namespace

// Turns a Ref into an RVA from the section RVAs Build has placed so far. An import slot answers 0
// until LayOutImports has filled importSlotRvas, and also for an index past the imports.
std::uint32_t BuiltImage::RvaOf(Ref ref) const {
  switch (ref.area) {
    case Area::Text:
      return textRva + ref.offset;
    case Area::Data:
      return dataRva + ref.offset;
    case Area::ImportSlot:
      return ref.offset < importSlotRvas.size() ? importSlotRvas[ref.offset] : 0;
  }
  return 0;
}

// File offset of a field in the index-th section header, for tests that alter a built image.
std::size_t BuiltImage::SectionField(std::size_t index, std::size_t fieldOffset) const {
  return ntOffset + kNtHeadersSize + index * kSectionHeaderSize + fieldOffset;
}

// Writes outside the image are dropped without notice, and GetU32 answers 0 for them, so a test
// that breaks a field never runs off the buffer.
void BuiltImage::PutU16(std::size_t offset, std::uint16_t value) {
  if (offset + 2 <= bytes.size()) {
    WriteU16(bytes.data() + offset, value);
  }
}

void BuiltImage::PutU32(std::size_t offset, std::uint32_t value) {
  if (offset + 4 <= bytes.size()) {
    WriteU32(bytes.data() + offset, value);
  }
}

std::uint32_t BuiltImage::GetU32(std::size_t offset) const {
  return offset + 4 <= bytes.size() ? ReadU32(bytes.data() + offset) : 0;
}

// By default the image is marked executable, 32-bit machine and DLL; SetCharacteristics replaces
// all three.
ImageBuilder::ImageBuilder(std::uint32_t imageBase)
    : m_imageBase(imageBase), m_characteristics(kExecutableImage | k32BitMachine | kDll) {}

// The Ref offset is relative to the start of .text. If 9 bytes are already there, the code goes at
// offset 16 after seven zero bytes of padding.
Ref ImageBuilder::AddCode(std::span<const std::uint8_t> code) {
  // Sixteen-byte starts keep every routine aligned as a compiler would place it.
  PadTo(m_text, 16);
  const Ref where{Area::Text, static_cast<std::uint32_t>(m_text.size())};
  Append(m_text, code);
  return where;
}

Ref ImageBuilder::AddData(std::span<const std::uint8_t> data) {
  PadTo(m_data, 4);
  const Ref where{Area::Data, static_cast<std::uint32_t>(m_data.size())};
  Append(m_data, data);
  return where;
}

Ref ImageBuilder::ImportByName(const std::string& module, std::string function) {
  // Every call adds a new import even if it repeats an earlier one. The returned index is the
  // slot, and imports of the same module are grouped only at layout time.
  m_imports.push_back({module, std::move(function), 0});
  return {Area::ImportSlot, static_cast<std::uint32_t>(m_imports.size() - 1)};
}

Ref ImageBuilder::ImportByOrdinal(const std::string& module, std::uint16_t ordinal) {
  m_imports.push_back({module, std::nullopt, ordinal});
  return {Area::ImportSlot, static_cast<std::uint32_t>(m_imports.size() - 1)};
}

void ImageBuilder::WriteAbsolute(Ref at, Ref target) {
  // Only recorded here; the address is written at Build, once the target's RVA is known.
  m_fixups.push_back({at, target, kRelocationHighLow});
}

void ImageBuilder::AddRelocation(Ref at, std::uint16_t type) {
  m_fixups.push_back({at, std::nullopt, type});
}

void ImageBuilder::Export(std::string name, Ref target) {
  m_exports.push_back({std::move(name), target});
}

void ImageBuilder::ExportUnnamed(Ref target) {
  m_exports.push_back({std::nullopt, target});
}

void ImageBuilder::ExportGap() {
  m_exports.push_back({std::nullopt, std::nullopt});
}

Ref ImageBuilder::AddTailJump(Ref importSlot) {
  const std::uint8_t code[] = {0xB8, 0,    0, 0, 0,  // mov eax, imm32 (the import entry's address)
                               0x8B, 0x00,           // mov eax, [rax]
                               0xFF, 0xE0};          // jmp rax
  const Ref where = AddCode(code);
  // The four zero bytes after the 0xB8 opcode are the immediate that Build fills with ImageBase
  // plus the slot's RVA.
  WriteAbsolute({Area::Text, where.offset + 1}, importSlot);
  return where;
}

Ref ImageBuilder::AddCallThenReturn(Ref importSlot, std::uint32_t result) {
  std::uint8_t code[] = {0x48, 0x83, 0xEC, 0x08,     // sub rsp, 8 (realign for the call)
                         0xB8, 0,    0,    0,    0,  // mov eax, imm32
                         0x8B, 0x00,                 // mov eax, [rax]
                         0xFF, 0xD0,                 // call rax
                         0x48, 0x83, 0xC4, 0x08,     // add rsp, 8
                         0xB8, 0,    0,    0,    0,  // mov eax, result
                         0xC3};                      // ret
  // Offset 18 is the immediate of the second mov (bytes 17 to 21), and offset 5 below is the first
  // mov's immediate.
  WriteU32(code + 18, result);
  const Ref where = AddCode(code);
  WriteAbsolute({Area::Text, where.offset + 5}, importSlot);
  return where;
}

Ref ImageBuilder::AddReturn(std::uint32_t value) {
  std::uint8_t code[] = {0xB8, 0, 0, 0, 0, 0xC3};
  WriteU32(code + 1, value);
  return AddCode(code);
}

Ref ImageBuilder::AddReturnPopping(std::uint32_t value, std::uint16_t popBytes) {
  std::uint8_t code[] = {0xB8, 0, 0, 0, 0, 0xC2, 0, 0};
  WriteU32(code + 1, value);
  // The pop count sits after the 0xC2 opcode at offset 5.
  WriteU16(code + 6, popBytes);
  return AddCode(code);
}

// The .rdata section as it is built, and the directories in it.
struct ImageBuilder::Rdata {
  // Its sizes and the IAT location feed the data directories in WriteHeaders.
  ByteBuffer bytes;
  std::uint32_t importDirectorySize = 0;
  std::uint32_t iatRva = 0;
  std::uint32_t iatSize = 0;
  std::uint32_t exportDirectorySize = 0;
};

// Where each import table lands, worked out before anything is written so that every table's
// RVA is known when the tables that point at it go out.
struct ImageBuilder::ImportLayout {
  std::vector<std::string> modules;                 // in order of first use
  std::vector<std::vector<std::size_t>> importsOf;  // indices into m_imports, per module
  // Per module: the RVA of its lookup table and of its part of the import address table.
  std::vector<std::uint32_t> lookupRva;
  std::vector<std::uint32_t> addressRva;
  std::vector<std::uint32_t> entryOf;  // per import: its hint/name RVA or its ordinal flag
  std::vector<std::uint32_t> moduleNameRva;
};

// Computes every RVA in the exact order AppendImports writes: descriptors, lookup tables, address
// tables, hint/name entries, then module names. Both must change together. The layout assumes
// imports start at rdataRva, so they must be the first thing in .rdata.
ImageBuilder::ImportLayout ImageBuilder::LayOutImports(std::uint32_t rdataRva, BuiltImage& image,
                                                       Rdata& rdata) const {
  ImportLayout layout;
  std::vector<std::string>& modules = layout.modules;
  std::vector<std::vector<std::size_t>>& importsOf = layout.importsOf;
  for (std::size_t i = 0; i < m_imports.size(); ++i) {
    auto found = std::find(modules.begin(), modules.end(), m_imports[i].module);
    if (found == modules.end()) {
      modules.push_back(m_imports[i].module);
      importsOf.emplace_back();
      found = modules.end() - 1;
    }
    // The import's index is filed under its module's position among modules in order of first
    // appearance.
    importsOf[static_cast<std::size_t>(found - modules.begin())].push_back(i);
  }
  if (modules.empty()) {
    return layout;
  }

  // One 20-byte descriptor per module plus a zeroed terminator. Two modules take 60 bytes.
  rdata.importDirectorySize =
      static_cast<std::uint32_t>((modules.size() + 1) * kImportDescriptorSize);
  std::uint32_t cursor = rdataRva + rdata.importDirectorySize;
  layout.lookupRva.resize(modules.size());
  layout.addressRva.resize(modules.size());
  for (std::size_t m = 0; m < modules.size(); ++m) {
    layout.lookupRva[m] = cursor;
    // Each lookup table holds one 4-byte entry per import and a zero terminator. With rdataRva
    // 0x3000 and one module of two imports, the descriptors end at 0x3028 and this table at
    // 0x3034.
    cursor += static_cast<std::uint32_t>((importsOf[m].size() + 1) * 4);
  }
  rdata.iatRva = cursor;
  for (std::size_t m = 0; m < modules.size(); ++m) {
    layout.addressRva[m] = cursor;
    for (std::size_t k = 0; k < importsOf[m].size(); ++k) {
      // In that example the slots land at 0x3034 and 0x3038. The caller must have sized
      // importSlotRvas to the import count beforehand.
      image.importSlotRvas[importsOf[m][k]] = cursor + static_cast<std::uint32_t>(4 * k);
    }
    cursor += static_cast<std::uint32_t>((importsOf[m].size() + 1) * 4);
  }
  rdata.iatSize = cursor - rdata.iatRva;
  layout.entryOf.resize(m_imports.size());
  for (std::size_t i = 0; i < m_imports.size(); ++i) {
    if (m_imports[i].name) {
      layout.entryOf[i] = cursor;
      // A hint/name entry is a 2-byte hint, the name and a NUL, rounded up to an even RVA: "Foo"
      // takes 6 bytes. The rounding matches PadTo(out, 2) only because .rdata's RVA is
      // section-aligned and the imports start at its offset 0.
      cursor += static_cast<std::uint32_t>(2 + m_imports[i].name->size() + 1);
      cursor += cursor % 2;
    } else {
      // An ordinal import sets the top bit and carries the ordinal in place of an RVA.
      layout.entryOf[i] = kImportByOrdinal | m_imports[i].ordinal;
    }
  }
  layout.moduleNameRva.resize(modules.size());
  for (std::size_t m = 0; m < modules.size(); ++m) {
    layout.moduleNameRva[m] = cursor;
    cursor += static_cast<std::uint32_t>(modules[m].size() + 1);
  }
  return layout;
}

// Import descriptors, lookup and address tables, hint/name entries, library names.
void ImageBuilder::AppendImports(std::uint32_t rdataRva, BuiltImage& image, Rdata& rdata) const {
  const ImportLayout layout = LayOutImports(rdataRva, image, rdata);
  if (layout.modules.empty()) {
    return;
  }
  image.importDirectoryRva = rdataRva;
  ByteBuffer& out = rdata.bytes;
  for (std::size_t m = 0; m < layout.modules.size(); ++m) {
    // Descriptor fields in order: lookup table, two zeroed words, module name and address table,
    // matching kImportName at 12 and kImportFirstThunk at 16.
    AppendU32(out, layout.lookupRva[m]);
    AppendU32(out, 0);
    AppendU32(out, 0);
    AppendU32(out, layout.moduleNameRva[m]);
    AppendU32(out, layout.addressRva[m]);
  }
  out.resize(out.size() + kImportDescriptorSize, 0);
  // The lookup tables, then the address tables: the same entries twice.
  for (int table = 0; table < 2; ++table) {
    for (const std::vector<std::size_t>& imports : layout.importsOf) {
      for (std::size_t i : imports) {
        AppendU32(out, layout.entryOf[i]);
      }
      AppendU32(out, 0);
    }
  }
  // Hint/name entries follow the m_imports order, the same order LayOutImports gave them RVAs.
  // Each entry's hint is 0.
  for (const Import& import : m_imports) {
    if (import.name) {
      AppendU16(out, 0);
      AppendText(out, *import.name);
      PadTo(out, 2);
    }
  }
  for (const std::string& module : layout.modules) {
    AppendText(out, module);
  }
  PadTo(out, 4);
}

// The export directory with its tables and names.
void ImageBuilder::AppendExports(std::uint32_t rdataRva, BuiltImage& image, Rdata& rdata) const {
  // An export name alone, with no exports, still produces a directory with zero counts.
  if (m_exports.empty() && m_exportName.empty()) {
    return;
  }
  // Names go out sorted and back to back, as linkers write them; the loader's name walk
  // relies on the second of these.
  std::vector<std::size_t> named;
  for (std::size_t i = 0; i < m_exports.size(); ++i) {
    if (m_exports[i].name) {
      named.push_back(i);
    }
  }
  std::sort(named.begin(), named.end(),
            [&](std::size_t a, std::size_t b) { return *m_exports[a].name < *m_exports[b].name; });
  ByteBuffer& out = rdata.bytes;
  // The directory follows the import tables, already padded to four bytes.
  const std::uint32_t directoryRva = rdataRva + static_cast<std::uint32_t>(out.size());
  image.exportDirectoryRva = directoryRva;
  const std::uint32_t functionsRva = directoryRva + kExportDirectorySize;
  // Layout after the 40-byte directory: functions, name pointers, 2-byte ordinals, the library
  // name, then the export names. Three exports with two names put names at +52, ordinals at +60
  // and the library name at +64.
  const std::uint32_t namesRva = functionsRva + static_cast<std::uint32_t>(4 * m_exports.size());
  const std::uint32_t ordinalsRva = namesRva + static_cast<std::uint32_t>(4 * named.size());
  const std::uint32_t libraryNameRva = ordinalsRva + static_cast<std::uint32_t>(2 * named.size());
  std::uint32_t nameCursor = libraryNameRva + static_cast<std::uint32_t>(m_exportName.size() + 1);

  AppendU32(out, 0);
  AppendU32(out, 0);
  AppendU32(out, 0);
  AppendU32(out, libraryNameRva);
  AppendU32(out, m_exportBase);
  AppendU32(out, static_cast<std::uint32_t>(m_exports.size()));
  AppendU32(out, static_cast<std::uint32_t>(named.size()));
  AppendU32(out, functionsRva);
  AppendU32(out, namesRva);
  AppendU32(out, ordinalsRva);
  for (const ExportEntry& entry : m_exports) {
    // Export targets in .text, .data or an import slot all resolve here, since those RVAs were
    // placed before .rdata was built. A gap writes 0.
    AppendU32(out, entry.target ? image.RvaOf(*entry.target) : 0);
  }
  for (std::size_t i : named) {
    AppendU32(out, nameCursor);
    nameCursor += static_cast<std::uint32_t>(m_exports[i].name->size() + 1);
  }
  for (std::size_t i : named) {
    // Each ordinal-table entry is the export's index without the base, so the first export is 0
    // whatever m_exportBase is.
    AppendU16(out, static_cast<std::uint16_t>(i));
  }
  AppendText(out, m_exportName);
  for (std::size_t i : named) {
    AppendText(out, *m_exports[i].name);
  }
  // The size runs from the directory to the end of the last name, before padding.
  rdata.exportDirectorySize = rdataRva + static_cast<std::uint32_t>(out.size()) - directoryRva;
  PadTo(out, 4);
}

// Writes the fix-ups into the code and data, and answers the relocation entries that let the
// loader move them, as (RVA, type) pairs.
std::vector<std::pair<std::uint32_t, std::uint16_t>> ImageBuilder::ApplyFixups(
    const BuiltImage& image, ByteBuffer& text, ByteBuffer& data) const {
  std::vector<std::pair<std::uint32_t, std::uint16_t>> relocations;
  for (const Fixup& fixup : m_fixups) {
    const std::uint32_t rva = image.RvaOf(fixup.at);
    // Every fix-up yields a relocation entry, including bare ones and those whose write is skipped
    // below.
    relocations.emplace_back(rva, fixup.type);
    if (!fixup.target) {
      continue;
    }
    // A slot as the place to write has no buffer here, so only its relocation is kept.
    ByteBuffer* area = fixup.at.area == Area::Text   ? &text
                       : fixup.at.area == Area::Data ? &data
                                                     : nullptr;
    if (area != nullptr && fixup.at.offset + 4 <= area->size()) {
      // The stored value is the preferred address: ImageBase 0x10000000 plus target RVA 0x1040
      // gives 0x10001040.
      WriteU32(area->data() + fixup.at.offset, m_imageBase + image.RvaOf(*fixup.target));
    }
  }
  return relocations;
}

void ImageBuilder::WriteHeaders(BuiltImage& image, const HeaderSizes& sizes,
                                const Rdata& rdata) const {
  ByteBuffer& out = image.bytes;
  // Zero-filling replaces any earlier bytes, so this must run before AppendSections. Unset header
  // fields, data directories and section-name tails all stay zero.
  out.assign(sizes.sizeOfHeaders, 0);
  WriteU16(out.data(), kDosMagic);
  WriteU32(out.data() + kDosLfanew, kNtOffset);
  std::uint8_t* nt = out.data() + kNtOffset;
  WriteU32(nt, kNtSignature);
  WriteU16(nt + kNtMachine, 0x014C);
  WriteU16(nt + kNtNumberOfSections, static_cast<std::uint16_t>(image.numberOfSections));
  // 224 is the 248-byte NT header size minus the 4-byte signature and 20-byte file header.
  WriteU16(nt + kNtSizeOfOptionalHeader, 224);
  WriteU16(nt + kNtCharacteristics, m_characteristics);
  WriteU16(nt + kNtMagic, 0x010B);
  WriteU32(nt + kNtSizeOfCode, AlignTo(sizes.codeBytes, m_fileAlignment));
  WriteU32(nt + kNtAddressOfEntryPoint, m_entryPoint ? image.RvaOf(*m_entryPoint) : 0);
  WriteU32(nt + kNtBaseOfCode, image.textRva);
  WriteU32(nt + kNtImageBase, m_imageBase);
  WriteU32(nt + kNtSectionAlignment, m_sectionAlignment);
  WriteU32(nt + kNtFileAlignment, m_fileAlignment);
  WriteU16(nt + kNtMajorSubsystemVersion, 5);
  WriteU32(nt + kNtSizeOfImage, sizes.sizeOfImage);
  WriteU32(nt + kNtSizeOfHeaders, sizes.sizeOfHeaders);
  WriteU16(nt + kNtSubsystem, 2);
  WriteU32(nt + kNtSizeOfStackReserve, 0x100000);
  WriteU32(nt + kNtNumberOfRvaAndSizes, kDirectoryCount);
  auto directory = [&](std::size_t index, std::uint32_t rva, std::uint32_t size) {
    WriteU32(nt + kNtDataDirectory + 8 * index, rva);
    WriteU32(nt + kNtDataDirectory + 8 * index + 4, size);
  };
  if (image.exportDirectoryRva != 0) {
    directory(kDirectoryExports, image.exportDirectoryRva, rdata.exportDirectorySize);
  }
  if (image.importDirectoryRva != 0) {
    directory(kDirectoryImports, image.importDirectoryRva, rdata.importDirectorySize);
    // Directory entry 12 describes the import address table, so that the loader can find the
    // slots.
    directory(12, rdata.iatRva, rdata.iatSize);
  }
  if (!m_fixups.empty()) {
    directory(kDirectoryRelocations, image.relocRva, sizes.relocBytes);
  }
}

BuiltImage ImageBuilder::Build() const {
  BuiltImage image;
  image.ntOffset = kNtOffset;

  const bool hasText = !m_text.empty();
  // A data virtual size alone is enough to create .data with no raw bytes.
  const bool hasData = !m_data.empty() || m_dataVirtualSize > 0;
  const bool hasRdata = !m_imports.empty() || !m_exports.empty() || !m_exportName.empty();
  const bool hasReloc = !m_fixups.empty();
  const std::uint32_t sectionCount =
      (hasText ? 1U : 0U) + (hasData ? 1U : 0U) + (hasRdata ? 1U : 0U) + (hasReloc ? 1U : 0U);
  image.numberOfSections = sectionCount;

  HeaderSizes sizes;
  const std::uint32_t headerBytes =
      kNtOffset + static_cast<std::uint32_t>(kNtHeadersSize + kSectionHeaderSize * sectionCount);
  // Four sections need 0x80 + 248 + 4*40 = 536 bytes, which rounds to 0x400 for the file and then
  // to 0x1000 for the first RVA.
  sizes.sizeOfHeaders = AlignTo(headerBytes, m_fileAlignment);
  std::uint32_t nextRva = AlignTo(sizes.sizeOfHeaders, m_sectionAlignment);

  std::vector<SectionPlan> sections;
  auto place = [&](SectionPlan plan) {
    plan.rva = nextRva;
    // At least one byte is counted, so even an empty section moves the next RVA on by one
    // alignment: a .text of 0x30 bytes at 0x1000 puts the next section at 0x2000.
    nextRva = AlignTo(plan.rva + std::max<std::uint32_t>(plan.virtualSize, 1), m_sectionAlignment);
    sections.push_back(std::move(plan));
    return sections.back().rva;
  };

  ByteBuffer text = m_text;
  ByteBuffer data = m_data;
  if (hasText) {
    image.textRva = place({".text", 0, static_cast<std::uint32_t>(text.size()), {}, 0x60000020});
  }
  if (hasData) {
    const auto size =
        std::max<std::uint32_t>(static_cast<std::uint32_t>(data.size()), m_dataVirtualSize);
    image.dataRva = place({".data", 0, size, {}, 0xC0000040});
  }

  Rdata rdata;
  if (hasRdata) {
    // The .rdata RVA is needed to build its tables, so it is taken before placing; place then
    // assigns the same value.
    const std::uint32_t rdataRva = nextRva;
    image.rdataRva = rdataRva;
    image.importSlotRvas.assign(m_imports.size(), 0);
    AppendImports(rdataRva, image, rdata);
    AppendExports(rdataRva, image, rdata);
    place({".rdata", 0, static_cast<std::uint32_t>(rdata.bytes.size()), {}, 0x40000040});
  }

  // Fix-ups run after .rdata so that import-slot RVAs exist, and they patch copies of the buffers,
  // so Build stays const.
  auto relocations = ApplyFixups(image, text, data);
  ByteBuffer reloc;
  if (hasReloc) {
    reloc = RelocationBlocks(std::move(relocations));
    sizes.relocBytes = static_cast<std::uint32_t>(reloc.size());
    image.relocRva = place({".reloc", 0, sizes.relocBytes, {}, 0x42000040});
  }

  // Raw bytes are attached only now, because fix-ups changed text and data after the sections were
  // placed; anything not matched by name is .reloc.
  for (SectionPlan& section : sections) {
    if (section.name == ".text") {
      section.raw = text;
    } else if (section.name == ".data") {
      section.raw = data;
    } else if (section.name == ".rdata") {
      section.raw = rdata.bytes;
    } else {
      section.raw = reloc;
    }
  }
  // With no sections, nextRva already equals the aligned header size, so the image still covers
  // its headers.
  sizes.sizeOfImage = AlignTo(std::max(nextRva, sizes.sizeOfHeaders), m_sectionAlignment);
  sizes.codeBytes = static_cast<std::uint32_t>(text.size());

  WriteHeaders(image, sizes, rdata);
  AppendSections(image.bytes, sections, m_fileAlignment);
  return image;
}

}  // namespace kestrova::skin::pe
