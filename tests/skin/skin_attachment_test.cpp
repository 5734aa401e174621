/*
 * Tests that the skin library image and skin data carried in the program match what the builder
 * makes, and that the library, once loaded in memory, reaches its host module for attach, detach
 * and library events. The fixture can put a recording module under kSkinHostModuleName, whose
 * three functions write into the global g_received, or use the project's own host module. TearDown
 * clears both the engine and the registration, so each test starts from the same registry. Each
 * test calls LoadSkinLibrary first, then AttachSkin and DetachSkin, then Unload, and checks the
 * words each call delivered.
 */
#include "skin/skin_attachment.h"

#include <gtest/gtest.h>

#include <cstring>

#include "skin/call_address.h"
#include "skin/carried_skin.h"
#include "skin/host_modules.h"
#include "skin/pe_layout.h"
#include "skin/skin_engine.h"
#include "skin/skin_host_abi.h"
#include "skin/skin_library_build.h"

namespace kestrova::skin {
namespace {

// What a recording stand-in for our host module received.
struct Received {
  std::vector<std::uintptr_t> attachWords;
  int detaches = 0;
  std::vector<std::uintptr_t> events;
};
// Global because the registered functions are plain code addresses with no captures;
// UseRecordingHost resets it before each use.
Received g_received;

// Gets six words per attach, and keeps only the last call's. The distinctive return value shows
// that AttachSkin hands the host's result straight back.
std::uint32_t RecordAttach(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c, std::uintptr_t d,
                           std::uintptr_t e, std::uintptr_t f) {
  g_received.attachWords = {a, b, c, d, e, f};
  return 0xA77AC4;
}
std::uint32_t RecordDetach() {
  ++g_received.detaches;
  return 0xDE7AC4;
}
// Appends three words per call, so one load gives {0, 1, 0} and a following unload adds {0, 0, 0}.
std::uint32_t RecordEvent(std::uintptr_t instance, std::uintptr_t reason, std::uintptr_t reserved) {
  g_received.events.insert(g_received.events.end(), {instance, reason, reserved});
  return 1;
}

// Keeps a copy of every theme it is given, so tests can compare them with CarriedSkinTheme.
class RecordingEngine final : public SkinEngine {
 public:
  bool Apply(const SkinTheme& theme) override {
    applied.push_back(theme);
    return true;
  }
  void Remove() override { ++removes; }
  std::vector<SkinTheme> applied;
  int removes = 0;
};

// Puts a recording module in the place of ours for one test, and ours back afterwards.
class SkinAttachmentTest : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT, so no engine or recording module leaks into the next test.
  void TearDown() override {
    InstallSkinEngine(nullptr);
    UnregisterHostModule(kSkinHostModuleName);
  }
  // Unregisters first, because registering under a name that is already taken fails
  // (RegisterSkinHostModule returns false in that case below).
  static void UseRecordingHost() {
    UnregisterHostModule(kSkinHostModuleName);
    g_received = {};
    ASSERT_TRUE(RegisterHostModule(
        kSkinHostModuleName,
        {{kHostApplySkin, 0, CodeAddress(&RecordAttach)},
         {kHostRemoveSkin, 0, CodeAddress(&RecordDetach)},
         {kHostLibraryEvent, kHostLibraryEventOrdinal, CodeAddress(&RecordEvent)}}));
  }
  // With nothing registered under the name, the load reaches the project's own host module.
  // Clearing its events makes SkinLibraryEvents start empty.
  static void UseOurHost() {
    UnregisterHostModule(kSkinHostModuleName);
    ClearSkinLibraryEvents();
  }
};

TEST_F(SkinAttachmentTest, CarriedBytesAreOurLibraryAndOurSkin) {
  const auto image = SkinLibraryImage();
  const pe::BuiltImage rebuilt = BuildSkinLibraryImage();
  // Offsets come from the rebuilt image's NtField, so they are valid for the carried bytes only
  // because the two buffers are equal.
  ASSERT_EQ(ByteBuffer(image.begin(), image.end()), rebuilt.bytes)
      << "the build wrote what the writer makes";
  const std::uint16_t characteristics =
      pe::ReadU16(image.data() + rebuilt.NtField(pe::kNtCharacteristics));
  EXPECT_NE(characteristics & pe::kDll, 0);
  // Each data directory entry is 8 bytes, an RVA then a size. The +4 reads the size of the
  // relocation entry, so a nonzero value means the DLL has relocations.
  EXPECT_NE(pe::ReadU32(image.data() +
                        rebuilt.NtField(pe::kNtDataDirectory + 8 * pe::kDirectoryRelocations + 4)),
            0U);
  // Searches the raw bytes, so this proves only that the two names are embedded somewhere in the
  // image.
  auto contains = [&](std::string_view text) {
    return std::search(image.begin(), image.end(), text.begin(), text.end()) != image.end();
  };
  EXPECT_TRUE(contains(kSkinHostModuleName));
  EXPECT_TRUE(contains(kSkinLibraryName));

  const auto skin = SkinData();
  ASSERT_GE(skin.size(), 4U);
  EXPECT_EQ(std::memcmp(skin.data(), ".SHE", 4), 0);
  EXPECT_EQ(ParseSkin(skin), CarriedSkinTheme());
}

TEST_F(SkinAttachmentTest, TheCarriedLibraryRunsEndToEndThroughTheHostModule) {
  UseRecordingHost();
  InMemoryLibrary skinModule;
  ASSERT_TRUE(LoadSkinLibrary(skinModule));
  // The library's load must not replace a module that is already registered.
  EXPECT_FALSE(RegisterSkinHostModule()) << "the recording module stays in place";
  // Exactly one event: the load, with reason 1.
  EXPECT_EQ(g_received.events, (std::vector<std::uintptr_t>{0, 1, 0}));
  EXPECT_NE(skinModule.FindExport(kExportAttach), 0U);
  EXPECT_NE(skinModule.FindExport(kExportDetach), 0U);

  const auto skin = SkinData();
  EXPECT_EQ(AttachSkin(skinModule, skin, {}), 0xA77AC4U);
  EXPECT_EQ(g_received.attachWords,
            (std::vector<std::uintptr_t>{reinterpret_cast<std::uintptr_t>(skin.data()), skin.size(),
                                         0, 0, 0, 0}))
      << "the skin's own address, its exact length, a null password, three zero words";

  // The password travels as its c_str pointer, so the host sees the caller's own buffer, not a
  // copy.
  const AnsiText password = "secret";
  AttachSkin(skinModule, skin, password);
  EXPECT_EQ(g_received.attachWords[2], reinterpret_cast<std::uintptr_t>(password.c_str()));

  EXPECT_EQ(DetachSkin(skinModule), 0xDE7AC4U);
  EXPECT_EQ(g_received.detaches, 1);
  EXPECT_TRUE(skinModule.Unload());
  // Unload adds the second triple, with reason 0.
  EXPECT_EQ(g_received.events, (std::vector<std::uintptr_t>{0, 1, 0, 0, 0, 0}))
      << "attach, then detach";
}

TEST_F(SkinAttachmentTest, OurHostModuleAppliesTheSkinThroughTheEngine) {
  UseOurHost();
  RecordingEngine engine;
  InstallSkinEngine(&engine);
  InMemoryLibrary skinModule;
  ASSERT_TRUE(LoadSkinLibrary(skinModule));
  EXPECT_EQ(SkinLibraryEvents(), std::vector<std::uint32_t>{1});

  EXPECT_EQ(AttachSkin(skinModule, SkinData(), {}), 1U);
  ASSERT_EQ(engine.applied.size(), 1U);
  EXPECT_EQ(engine.applied[0], CarriedSkinTheme());

  // A skin that does not parse is refused and never reaches the engine.
  ByteBuffer broken(SkinData().begin(), SkinData().end());
  // Flipping one byte inside the data is enough for the host's parse to fail, so it returns 0
  // before calling the engine.
  broken[20] ^= 0xFF;
  EXPECT_EQ(AttachSkin(skinModule, broken, {}), 0U);
  EXPECT_EQ(engine.applied.size(), 1U);

  EXPECT_EQ(DetachSkin(skinModule), 1U);
  EXPECT_EQ(engine.removes, 1);
  EXPECT_TRUE(skinModule.Unload());
  EXPECT_EQ(SkinLibraryEvents(), (std::vector<std::uint32_t>{1, 0}));

  // Without an engine the host refuses rather than failing.
  InstallSkinEngine(nullptr);
  ASSERT_TRUE(LoadSkinLibrary(skinModule));
  EXPECT_EQ(AttachSkin(skinModule, SkinData(), {}), 0U);
  // Detach still reports 1 with no engine installed.
  EXPECT_EQ(DetachSkin(skinModule), 1U);
}

// Each check also confirms that the recording module received nothing.
TEST_F(SkinAttachmentTest, NoCallWithoutALoadedLibraryOrItsExports) {
  UseRecordingHost();
  InMemoryLibrary empty;
  EXPECT_EQ(AttachSkin(empty, SkinData(), {}), std::nullopt);
  EXPECT_EQ(DetachSkin(empty), std::nullopt);

  // A library that loads but lacks both exports.
  pe::ImageBuilder builder;
  // Uses the right export name, so only the missing attach and detach exports cause the nullopt
  // results.
  builder.SetExportName(kSkinLibraryName);
  builder.Export("SomethingElse", builder.AddReturn(1));
  const pe::BuiltImage image = builder.Build();
  InMemoryLibrary other;
  ASSERT_TRUE(other.LoadFromMemory(image.bytes));
  EXPECT_EQ(AttachSkin(other, SkinData(), {}), std::nullopt);
  EXPECT_EQ(DetachSkin(other), std::nullopt);
  EXPECT_TRUE(g_received.attachWords.empty());
  EXPECT_EQ(g_received.detaches, 0);
}

}  // namespace
}  // namespace kestrova::skin
