// Files named by "dtb=" in the raw load options: which names are taken from
// the options, how the files are put together in one page block, and what
// every failure gives back.
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake_uefi/firmware_fixture.h"
#include "uefi_stub/console.h"
#include "uefi_stub/dtb_files.h"
#include "uefi_stub/page_alloc.h"

namespace {

using fake_uefi::Allocation;
using fake_uefi::FakeFirmwareTest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Distinct from 0 on purpose: a load that finds nothing writes zeros to both results, while a load
// that fails leaves them alone, and the tests must tell the two apart.
constexpr uint32_t UNTOUCHED = 0xdeadbeef;
// The highest 32-bit address. Given for both limits, the soft one is not below the hard one, so a
// refused allocation is not tried a second time.
constexpr uint32_t NO_LIMIT = 0xffffffff;

// The step of 7 is odd, so the byte values repeat only after 256 bytes. Seed 1 gives 1, 8, 15 and
// so on; a piece that is lost, shifted or swapped therefore shows up in a comparison.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; i++)
    bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

std::string text_of(const std::u16string &units) { return fake_uefi::utf8_from_utf16(units); }

// Joins a fake volume to a loaded image whose device handle is that volume, which is how the
// loader finds its file system. Tests call load() and then look at the results, the opened names,
// the call trace and the live pages.
class OptionFiles : public FakeFirmwareTest {
 protected:
  fake_uefi::FakeVolume volume{firmware};
  EFI_LOADED_IMAGE_PROTOCOL image{};
  // A member, not a local, because image.LoadOptions keeps pointing into its buffer after load()
  // has returned.
  std::u16string options;
  uint32_t address = UNTOUCHED;
  uint32_t size = UNTOUCHED;

  // The base class prepares the firmware first. The log threshold is put back to its default for
  // each test because the tests compare the console text exactly.
  void SetUp() override {
    FakeFirmwareTest::SetUp();
    log_threshold = LOG_THRESHOLD_DEFAULT;
    image.DeviceHandle = volume.handle;
  }

  // Runs after successful and failed loads alike, so the individual tests need not check that
  // files and the root were closed. The count is taken before the base class tears the firmware
  // down.
  void TearDown() override {
    EXPECT_EQ(volume.open_handles(), 0u) << "a file or the root was left open";
    FakeFirmwareTest::TearDown();
  }

  // Does not reset address and size: a test that loads more than once sees the previous results
  // until it sets them back itself. The 8 is the length of "dtb=" in bytes, four units of two
  // bytes.
  EFI_STATUS load(const std::u16string &text, uint32_t soft_limit = NO_LIMIT,
                  uint32_t hard_limit = NO_LIMIT) {
    options = text;
    image.LoadOptions = options.data();
    // The size is in bytes and counts no terminating NUL: "dtb=a" gives 10. The loader has to stop
    // by this size, not by a terminator.
    image.LoadOptionsSize = static_cast<uint32_t>(options.size() * 2);
    return load_option_files(&image, u"dtb=", 8, soft_limit, hard_limit, &address, &size);
  }

  // Reads straight from the returned address, so it is valid only after a successful load and
  // before the pages are freed. With UNTOUCHED in address it would read from a meaningless place.
  std::vector<uint8_t> loaded() const {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
    return std::vector<uint8_t>(bytes, bytes + size);
  }

  // The volume's list grows across loads within a test, so a test that wants the names of one load
  // must clear it first. UTF-8 keeps failure messages readable.
  std::vector<std::string> opened() const {
    std::vector<std::string> names;
    for (const std::u16string &name : volume.opened)
      names.push_back(text_of(name));
    return names;
  }

  // Page allocations not yet given back: one block after a successful load, none after a failed
  // one.
  std::vector<const Allocation *> live_pages() const {
    return firmware.memory.live_of(Allocation::PAGES);
  }
};

// ---- Which names the options give ----

struct NameCase {
  const char *label;
  std::u16string options;
  std::vector<std::u16string> names;   // opened, in order; each exists with one byte
};

// Lets the test framework print the label of a failing case instead of the raw bytes of the
// structure.
std::ostream &operator<<(std::ostream &out, const NameCase &c) { return out << c.label; }

class OptionFileNames : public OptionFiles, public ::testing::WithParamInterface<NameCase> {};

TEST_P(OptionFileNames, OpensTheNamesInOrder) {
  const NameCase &c = GetParam();
  // Gives the files different one-byte contents, 'A', 'B' and so on, so that the loaded bytes show
  // the order as well as the number of files.
  for (size_t i = 0; i < c.names.size(); i++)
    volume.add_file(c.names[i], {static_cast<uint8_t>('A' + i)});
  // Read back from the volume once the files are in place, not computed from the index: a name
  // listed twice is one file, and both loads of it must give whatever byte it ended up with.
  std::vector<uint8_t> expected;
  for (const std::u16string &name : c.names)
    expected.push_back(volume.files[name].data[0]);
  EXPECT_EQ(load(c.options), EFI_SUCCESS);
  std::vector<std::string> names;
  for (const std::u16string &name : c.names)
    names.push_back(text_of(name));
  EXPECT_EQ(opened(), names);
  EXPECT_EQ(loaded(), expected);
  EXPECT_EQ(firmware.console.text(), "");
}

// Exactly as long as a name can get before it is cut, so whatever follows it in the options is
// left for the search.
const std::u16string N255(255, u'n');

// The two strings with a NUL inside need their length of 15 spelled out, or the constructor would
// stop at the NUL. In the last case the first name is cut after 255 units and the search resumes
// right there, finding "dtb=" again; the second name is 5 + 36 = 41 units. Tests are numbered by
// index because the labels hold spaces and commas, which test names may not.
INSTANTIATE_TEST_SUITE_P(
    Names, OptionFileNames,
    ::testing::Values(
        NameCase{"slashes become backslashes, leading ones dropped", u"dtb=/boot/board.dtb",
                 {u"boot\\board.dtb"}},
        NameCase{"two leading slashes", u"dtb=//x.dtb", {u"x.dtb"}},
        NameCase{"leading backslashes and mixed separators", u"dtb=\\/\\dir/sub\\a.dtb",
                 {u"dir\\sub\\a.dtb"}},
        NameCase{"two words, in command-line order", u"dtb=b.dtb quiet dtb=a.dtb",
                 {u"b.dtb", u"a.dtb"}},
        NameCase{"the same name twice is loaded twice", u"dtb=a dtb=a", {u"a", u"a"}},
        NameCase{"inside a longer word", u"xdtb=a.dtb", {u"a.dtb"}},
        NameCase{"behind a line feed", u"quiet\ndtb=a.dtb", {u"a.dtb"}},
        NameCase{"behind a NUL unit", std::u16string(u"quiet\0dtb=a.dtb", 15), {u"a.dtb"}},
        NameCase{"beyond 1023 bytes of command line", std::u16string(1100, u'q') + u" dtb=a.dtb",
                 {u"a.dtb"}},
        NameCase{"a line feed ends the name", u"dtb=a.dtb\nquiet", {u"a.dtb"}},
        NameCase{"a NUL ends the name", std::u16string(u"dtb=a.dtb\0quiet", 15), {u"a.dtb"}},
        NameCase{"a tab does not end the name", u"dtb=a.dtb\tquiet", {u"a.dtb\tquiet"}},
        NameCase{"one unit after the word is enough", u"dtb=a", {u"a"}},
        NameCase{"the search goes on inside a cut name",
                 u"dtb=" + N255 + u"dtb=b.dtb" + std::u16string(36, u'n'),
                 {N255, u"b.dtb" + std::u16string(36, u'n')}}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return std::to_string(info.index); });

// The search respects case, and the word counts only if at least one unit follows it: "dtb=" at
// the very end is no match, while "dtb= quiet" is a match with an empty name.
TEST_F(OptionFiles, WithoutTheWordNothingIsTouched) {
  const std::u16string cases[] = {u"", u"quiet nokaslr", u"DTB=a.dtb", u"dtb", u"dtb=", u"quiet dtb="};
  for (const std::u16string &text : cases) {
    // Set back before each case, so that the zeros checked below were written by this call and not
    // left by the one before.
    address = size = UNTOUCHED;
    EXPECT_EQ(load(text), EFI_NOT_READY) << text_of(text);
    EXPECT_EQ(address, 0u) << text_of(text);
    EXPECT_EQ(size, 0u) << text_of(text);
  }
  EXPECT_THAT(firmware.calls.trace, IsEmpty()) << "no file-system call at all";
  EXPECT_EQ(firmware.console.text(), "");
}

// The empty name is passed on as it is: here it opens the root directory,
// which has no bytes.
TEST_F(OptionFiles, AnEmptyNameGoesToOpenUnchanged) {
  // The space ends the name at once. The file system is used here, unlike for a "dtb=" at the end
  // of the options, but the total stays 0 bytes and so the answer is again EFI_NOT_READY with both
  // results zeroed.
  EXPECT_EQ(load(u"dtb= quiet"), EFI_NOT_READY);
  EXPECT_THAT(opened(), ElementsAre(""));
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0u);
}

// The size alone would promise 32 units. A null pointer makes the options empty whatever the size
// says, and the call ends like one without the word.
TEST_F(OptionFiles, NullOptionsWithASizeHoldNoNames) {
  image.LoadOptions = nullptr;
  image.LoadOptionsSize = 64;
  EXPECT_EQ(load_option_files(&image, u"dtb=", 8, NO_LIMIT, NO_LIMIT, &address, &size),
            EFI_NOT_READY);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_THAT(firmware.calls.trace, IsEmpty());
}

TEST_F(OptionFiles, BadArgumentsAreRefusedBeforeAnythingElse) {
  options = u"dtb=a.dtb";
  image.LoadOptions = options.data();
  // Nine units of two bytes. The options and the file are good, so each refusal below comes from
  // the one bad argument in that call.
  image.LoadOptionsSize = 18;
  volume.add_file(u"a.dtb", {1});
  EXPECT_EQ(load_option_files(&image, u"dtb=", 8, NO_LIMIT, NO_LIMIT, nullptr, &size),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_option_files(&image, u"dtb=", 8, NO_LIMIT, NO_LIMIT, &address, nullptr),
            EFI_INVALID_PARAMETER);
  // The word's length is in bytes: 1 is less than a single unit, and the -8 below is negative.
  EXPECT_EQ(load_option_files(&image, u"dtb=", 1, NO_LIMIT, NO_LIMIT, &address, &size),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_option_files(&image, u"dtb=", -8, NO_LIMIT, NO_LIMIT, &address, &size),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_option_files(&image, nullptr, 8, NO_LIMIT, NO_LIMIT, &address, &size),
            EFI_INVALID_PARAMETER);
  EXPECT_THAT(firmware.calls.trace, IsEmpty());
  // A refused call does not zero the results, unlike one that merely finds no names.
  EXPECT_EQ(address, UNTOUCHED);
  EXPECT_EQ(size, UNTOUCHED);
}

// Options that end right before an unreadable page: neither the search nor
// the name may read a unit at or beyond LoadOptionsSize.
TEST_F(OptionFiles, ReadsNoUnitBeyondTheOptions) {
  // Two pages are mapped and the second is made unreadable, so reading a single byte too far
  // faults instead of passing unnoticed.
  const long page = sysconf(_SC_PAGESIZE);
  void *mapping = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  char *const guard = static_cast<char *>(mapping) + page;
  ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
  volume.add_file(u"a.dtb", {7});

  struct Case {
    std::u16string units;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {u"quiet dtb=a.dtb", EFI_SUCCESS},
      {u"dtb=a.dtb", EFI_SUCCESS},
      {u"quiet dtb=", EFI_NOT_READY},
      {u"quiet dtb", EFI_NOT_READY},
  };
  for (const Case &c : cases) {
    // Places the text so that its last unit ends exactly at the guard page: "dtb=a.dtb" is 9 units
    // and starts 18 bytes before it.
    char16_t *const units = reinterpret_cast<char16_t *>(guard) - c.units.size();
    memcpy(units, c.units.data(), c.units.size() * 2);
    image.LoadOptions = units;
    image.LoadOptionsSize = static_cast<uint32_t>(c.units.size() * 2);
    EXPECT_EQ(load_option_files(&image, u"dtb=", 8, NO_LIMIT, NO_LIMIT, &address, &size), c.status)
        << text_of(c.units);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(loaded(), std::vector<uint8_t>{7});
      // Takes the size in bytes first and the address second. Without it the blocks of the
      // successful cases would pile up.
      free_page_allocation(size, address);
    }
  }
  // An odd last byte is no unit: the name is not "a.dtbX".
  volume.opened.clear();
  // Ten units are written but 19 bytes declared, which makes 9 whole units. The first byte of the
  // "X" lies within the declared size and must still not count.
  char16_t *const units = reinterpret_cast<char16_t *>(guard) - 10;
  memcpy(units, u"dtb=a.dtbX", 20);
  image.LoadOptions = units;
  image.LoadOptionsSize = 19;
  EXPECT_EQ(load_option_files(&image, u"dtb=", 8, NO_LIMIT, NO_LIMIT, &address, &size), EFI_SUCCESS);
  EXPECT_THAT(opened(), ElementsAre("a.dtb"));
  munmap(mapping, 2 * page);
}

TEST_F(OptionFiles, NamesAreCutAfter255Units) {
  // 300 units are cut to 255, leaving 45. A file with that 45-unit name exists too, so opening the
  // rest by mistake would succeed and show up in the list of names.
  const std::u16string name(300, u'z');
  volume.add_file(std::u16string(255, u'z'), {1});
  volume.add_file(std::u16string(45, u'z'), {2});
  // The rest of the long name holds no "dtb=": only the first 255 units are
  // opened.
  EXPECT_EQ(load(u"dtb=" + name), EFI_SUCCESS);
  EXPECT_THAT(opened(), ElementsAre(std::string(255, 'z')));
  EXPECT_EQ(loaded(), std::vector<uint8_t>{1});
}

// ---- How the files are put together ----

TEST_F(OptionFiles, TwoFilesBackToBackInOnePage) {
  const std::vector<uint8_t> a = pattern(100, 1), b = pattern(200, 2);
  volume.add_file(u"a.dtb", a);
  volume.add_file(u"b.dtb", b);
  ASSERT_EQ(load(u"dtb=a.dtb dtb=b.dtb"), EFI_SUCCESS);
  // The size is the exact byte count, not rounded to pages, and the second file starts at offset
  // 100 with no padding between them.
  EXPECT_EQ(size, 300u);
  std::vector<uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(loaded(), both);
  // One page for the first file; the second fits behind it.
  EXPECT_EQ(firmware.calls.count("AllocatePages"), 1u);
  ASSERT_EQ(live_pages().size(), 1u);
  EXPECT_EQ(live_pages()[0]->address, address);
  EXPECT_EQ(live_pages()[0]->pages, 1u);
  EXPECT_EQ(live_pages()[0]->memory_type, EfiLoaderData);
  EXPECT_EQ(firmware.console.text(), "");
}

TEST_F(OptionFiles, TheBlockGrowsWhenTheRoundedSizeGrows) {
  // The totals are 3000, 8000 and 8192 bytes, which round to 1, 2 and 2 pages. Only a change in
  // the rounded size calls for a new block, and 8192 checks that an exact fit does not ask for a
  // third page.
  const std::vector<uint8_t> a = pattern(3000, 3), b = pattern(5000, 4), c = pattern(192, 5);
  volume.add_file(u"a", a);
  volume.add_file(u"b", b);
  volume.add_file(u"c", c);
  ASSERT_EQ(load(u"dtb=a dtb=b dtb=c"), EFI_SUCCESS);
  std::vector<uint8_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  EXPECT_EQ(size, 8192u);
  EXPECT_EQ(loaded(), all);
  // a: 1 page; a + b: 2 pages (a copied over, its page released); c fills
  // the second page exactly.
  EXPECT_EQ(firmware.calls.count("AllocatePages"), 2u);
  EXPECT_EQ(firmware.calls.count("FreePages"), 1u);
  ASSERT_EQ(live_pages().size(), 1u);
  EXPECT_EQ(live_pages()[0]->address, address);
  EXPECT_EQ(live_pages()[0]->pages, 2u);
}

TEST_F(OptionFiles, EmptyFiles) {
  volume.add_file(u"empty", {});
  volume.add_file(u"a", pattern(10, 6));
  EXPECT_EQ(load(u"dtb=empty"), EFI_NOT_READY);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(firmware.calls.count("AllocatePages"), 0u) << "an empty file never allocates";

  // Empty files before and after a real one add nothing and do not stop the load.
  EXPECT_EQ(load(u"dtb=empty dtb=a dtb=empty"), EFI_SUCCESS);
  EXPECT_EQ(loaded(), pattern(10, 6));
  // Counted over both loads of this test; the one allocation belongs to "a".
  EXPECT_EQ(firmware.calls.count("AllocatePages"), 1u);
}

TEST_F(OptionFiles, ReadsUntilTheFileHasComeInPieces) {
  // The volume hands out at most 7 bytes per Read, so the loader has to move its target forward by
  // what was delivered and ask again for the rest.
  volume.add_file(u"a", pattern(100, 7)).read_chunk = 7;
  ASSERT_EQ(load(u"dtb=a"), EFI_SUCCESS);
  EXPECT_EQ(loaded(), pattern(100, 7));
  EXPECT_EQ(firmware.calls.count("File.Read"), 15u);   // 14 x 7 + 2
}

TEST_F(OptionFiles, OneReadForAWholeFile) {
  // More than 64 KiB, 18 pages: the loader asks for the whole file at once and does not split the
  // request itself.
  volume.add_file(u"a", pattern(70000, 8));
  ASSERT_EQ(load(u"dtb=a"), EFI_SUCCESS);
  EXPECT_EQ(loaded(), pattern(70000, 8));
  EXPECT_EQ(firmware.calls.count("File.Read"), 1u);
}

TEST_F(OptionFiles, OnlyTheLow32BitsOfTheFileSizeCount) {
  // The reported size is 2^32 + 5. Its low 32 bits are 5, which is also the number of bytes the
  // file really has.
  volume.add_file(u"a", pattern(5, 9)).reported_size = (uint64_t{1} << 32) + 5;
  ASSERT_EQ(load(u"dtb=a"), EFI_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(loaded(), pattern(5, 9));
}

TEST_F(OptionFiles, FileProtocolCallsInOrder) {
  volume.add_file(u"a", pattern(10, 1));
  volume.add_file(u"b", pattern(10, 2));
  ASSERT_EQ(load(u"dtb=a dtb=b"), EFI_SUCCESS);
  // Each file is closed before the next is opened, while the root stays open across both. The
  // second file has no AllocatePages because 10 + 10 bytes still fit the first page.
  const std::vector<std::string> expected = {
      "HandleProtocol", "SimpleFileSystem.OpenVolume",
      "File.Open", "File.GetInfo", "AllocatePages", "File.Read", "File.Close",
      "File.Open", "File.GetInfo", "File.Read", "File.Close",
      "File.Close"};   // the root, once, at the end
  EXPECT_EQ(firmware.calls.trace, expected);
}

// ---- Address limits ----

class OptionFileLimits : public OptionFiles {
 protected:
  struct PagesCall {
    EFI_ALLOCATE_TYPE type;
    EFI_PHYSICAL_ADDRESS max_address;
  };
  // Static because the boot service is a plain function pointer with no room for an object. The
  // list outlives a single test, which is why SetUp clears it.
  static inline std::vector<PagesCall> calls_;
  static inline EFI_STATUS (*real_allocate_pages_)(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN,
                                                   EFI_PHYSICAL_ADDRESS *) = nullptr;

  static EFI_STATUS recording_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                             UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
    // Recorded before the call is passed on: *memory carries the highest allowed address in and
    // the allocated address out, so afterwards the limit would be lost.
    calls_.push_back({type, *memory});
    return real_allocate_pages_(type, memory_type, pages, memory);
  }

  void SetUp() override {
    OptionFiles::SetUp();
    calls_.clear();
    // Saved before the table entry is replaced; the other way round the recorder would end up
    // calling itself.
    real_allocate_pages_ = firmware.boot_services.AllocatePages;
    firmware.boot_services.AllocatePages = recording_allocate_pages;
    // 5000 bytes need two pages, hence the 8192 in the checks on the block's end.
    volume.add_file(u"a", pattern(5000, 1));
  }

  // A page-end address inside the fake's page arena.
  uint32_t arena_page_end(uint32_t pages) const {
    // The last byte of the given page, as the limit is inclusive: 64 pages give the arena's base +
    // 0x3FFFF.
    return static_cast<uint32_t>(firmware.memory.arena_base()) + pages * 4096 - 1;
  }
};

TEST_F(OptionFileLimits, TheSoftLimitIsTriedFirst) {
  const uint32_t soft = arena_page_end(64);
  ASSERT_EQ(load(u"dtb=a", soft, NO_LIMIT), EFI_SUCCESS);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].type, AllocateMaxAddress);
  EXPECT_EQ(calls_[0].max_address, soft);
  // The block's last byte must lie within the limit, not just its start. The sum is made in 64
  // bits so that it cannot wrap.
  EXPECT_LE(uint64_t{address} + 8192 - 1, soft);
}

TEST_F(OptionFileLimits, OutOfResourcesBelowTheSoftLimitFallsBackToTheHardOne) {
  const uint32_t soft = arena_page_end(64), hard = arena_page_end(1024);
  // The count of calls starts at 1, so the first try, below the soft limit, is refused and the
  // second is let through. A refusal made good this way leaves no message on the console.
  firmware.calls.fail_call("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(load(u"dtb=a", soft, hard), EFI_SUCCESS);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].max_address, soft);
  EXPECT_EQ(calls_[1].max_address, hard);
  EXPECT_LE(uint64_t{address} + 8192 - 1, hard);
  EXPECT_EQ(firmware.console.text(), "");
}

TEST_F(OptionFileLimits, OtherRefusalsBelowTheSoftLimitEndTheLoad) {
  // Only EFI_OUT_OF_RESOURCES leads to a second try with the hard limit. This status goes straight
  // back to the caller, although the hard limit would have left room.
  firmware.calls.fail_call("AllocatePages", 1, EFI_NOT_FOUND);
  EXPECT_EQ(load(u"dtb=a", arena_page_end(64), NO_LIMIT), EFI_NOT_FOUND);
  EXPECT_EQ(firmware.calls.count("AllocatePages"), 1u);
  EXPECT_EQ(firmware.console.text(), "EFI stub: ERROR: Failed to allocate memory for files\r\n");
}

TEST_F(OptionFileLimits, ASoftLimitNotBelowTheHardOneIsNotUsed) {
  const uint32_t hard = arena_page_end(1024);
  // One soft limit equal to the hard one and one above it: in both cases a single call is made,
  // with the hard limit.
  for (uint32_t soft : {hard, NO_LIMIT}) {
    calls_.clear();
    ASSERT_EQ(load(u"dtb=a", soft, hard), EFI_SUCCESS);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].max_address, hard);
    free_page_allocation(size, address);
  }
}

TEST_F(OptionFileLimits, BothRefusedGivesTheHardLimitsStatus) {
  // Two different statuses, so that the result shows which try it came from: the second one.
  firmware.calls.fail_call("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  firmware.calls.fail_call("AllocatePages", 2, EFI_NOT_FOUND);
  EXPECT_EQ(load(u"dtb=a", arena_page_end(64), NO_LIMIT), EFI_NOT_FOUND);
  EXPECT_EQ(address, UNTOUCHED);
}

// ---- Failures ----

struct FailureCase {
  // Also used as the test's name, so it may hold only letters, digits and underscores.
  const char *label;
  const char *service;          // the call that fails
  // Counted from 1. For calls made once per file, 2 means the second file, when the first is
  // already in memory.
  unsigned nth;
  EFI_STATUS status;            // what it answers, and what comes back
  const char *message;
};

std::ostream &operator<<(std::ostream &out, const FailureCase &c) { return out << c.label; }

class OptionFileFailures : public OptionFiles, public ::testing::WithParamInterface<FailureCase> {};

// Two files named; the failure hits the second one where it can, so that
// the first one's pages must be given back too.
TEST_P(OptionFileFailures, ReleaseEverythingAndLeaveTheResultsAlone) {
  const FailureCase &c = GetParam();
  // 3000 + 3000 bytes go from one page to two, so the second file does cause the second
  // AllocatePages that the "growth" case makes fail.
  volume.add_file(u"a.dtb", pattern(3000, 1));
  volume.add_file(u"b.dtb", pattern(3000, 2));
  firmware.calls.fail_call(c.service, c.nth, c.status);
  EXPECT_EQ(load(u"dtb=a.dtb dtb=b.dtb"), c.status);
  // The whole console text is compared, so a failure must print exactly one message and nothing
  // after it.
  EXPECT_EQ(firmware.console.text(), std::string("EFI stub: ERROR: ") + c.message + "\r\n");
  EXPECT_THAT(live_pages(), IsEmpty());
  EXPECT_EQ(address, UNTOUCHED);
  EXPECT_EQ(size, UNTOUCHED);
}

// HandleProtocol and OpenVolume happen once per load, so they fail on their first call, before any
// file is open. "first_block" fails while nothing is allocated yet; "growth" fails while the old
// block is still held and must be released.
INSTANTIATE_TEST_SUITE_P(
    Failures, OptionFileFailures,
    ::testing::Values(
        FailureCase{"no_file_system", "HandleProtocol", 1, EFI_UNSUPPORTED, "Failed to handle fs_proto"},
        FailureCase{"volume", "SimpleFileSystem.OpenVolume", 1, EFI_NO_MEDIA, "Failed to open volume"},
        FailureCase{"open", "File.Open", 2, EFI_NOT_FOUND, "Failed to open file: b.dtb"},
        FailureCase{"info", "File.GetInfo", 2, EFI_DEVICE_ERROR, "Failed to get file info"},
        FailureCase{"growth", "AllocatePages", 2, EFI_OUT_OF_RESOURCES,
                    "Failed to allocate memory for files"},
        FailureCase{"first_block", "AllocatePages", 1, EFI_OUT_OF_RESOURCES,
                    "Failed to allocate memory for files"},
        FailureCase{"read", "File.Read", 2, EFI_DEVICE_ERROR, "Failed to read file"}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.label; });

// A file system installed with a null interface is no file system: the
// HandleProtocol failure's road, with EFI_NOT_FOUND.
TEST_F(OptionFiles, ANullFileSystemInterfaceIsNoFileSystem) {
  volume.add_file(u"a.dtb", pattern(100, 1));
  firmware.protocols.install(volume.handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr);
  EXPECT_EQ(load(u"dtb=a.dtb"), EFI_NOT_FOUND);
  EXPECT_EQ(firmware.console.text(), "EFI stub: ERROR: Failed to handle fs_proto\r\n");
  // The load has to stop before this call, which would go through the null interface.
  EXPECT_EQ(firmware.calls.count("SimpleFileSystem.OpenVolume"), 0u);
  EXPECT_THAT(live_pages(), IsEmpty());
  EXPECT_EQ(address, UNTOUCHED);
  EXPECT_EQ(size, UNTOUCHED);
}

TEST_F(OptionFiles, AMissingFileIsNamedAndTheOthersGiveBack) {
  volume.add_file(u"a.dtb", pattern(100, 1));
  EXPECT_EQ(load(u"dtb=a.dtb dtb=/boot/missing.dtb"), EFI_NOT_FOUND);
  // The message shows the name as it was given to Open: the leading slash dropped and the other
  // one turned into a backslash.
  EXPECT_EQ(firmware.console.text(), "EFI stub: ERROR: Failed to open file: boot\\missing.dtb\r\n");
  EXPECT_THAT(live_pages(), IsEmpty());
  EXPECT_EQ(address, UNTOUCHED);
}

// A file system that reports more bytes than it delivers: a Read that
// answers EFI_SUCCESS with no bytes ends the load instead of asking forever.
TEST_F(OptionFiles, AReadThatDeliversNothingEndsTheLoad) {
  volume.add_file(u"a", pattern(10, 1));
  volume.add_file(u"short", pattern(10, 2)).reported_size = 20;
  EXPECT_EQ(load(u"dtb=a dtb=short"), EFI_END_OF_FILE);
  // One Read for "a", one that brings the 10 real bytes of "short", and one that brings none
  // although 10 more were promised.
  EXPECT_EQ(firmware.calls.count("File.Read"), 3u);
  EXPECT_EQ(firmware.console.text(), "EFI stub: ERROR: Failed to read file\r\n");
  EXPECT_THAT(live_pages(), IsEmpty());
  EXPECT_EQ(address, UNTOUCHED);
}

// A file system that reports more bytes than it was asked for: taken at
// its word, the bytes still missing would wrap round and the next Read ask
// for about 4 GiB. It is a read failure instead, after one Read.
TEST_F(OptionFiles, AReadThatReportsMoreThanAskedEndsTheLoad) {
  volume.add_file(u"a", pattern(10, 1));
  // 100 bytes are asked for and 104 reported; 100 - 104 in 32 bits would leave 0xFFFFFFFC bytes to
  // go.
  volume.add_file(u"over", pattern(100, 2)).read_overstated = 4;
  EXPECT_EQ(load(u"dtb=a dtb=over"), EFI_DEVICE_ERROR);
  EXPECT_EQ(firmware.calls.count("File.Read"), 2u);
  EXPECT_EQ(firmware.console.text(), "EFI stub: ERROR: Failed to read file\r\n");
  EXPECT_THAT(live_pages(), IsEmpty());
  EXPECT_EQ(address, UNTOUCHED);
}

// Running totals are 32 bits: one that would need a block past 4 GiB is
// refused before anything is allocated for it.
TEST_F(OptionFiles, ATotalPast4GiBIsRefused) {
  struct Case {
    const char *label;
    uint64_t first, second;   // reported sizes; the first file's bytes exist
  };
  // With the first file's 16 bytes the sums are 0xFFFFF011, 0x100000008 and 0x100000004. The first
  // still fits 32 bits and passes 4 GiB only when rounded up to whole pages; the last, cut to 32
  // bits, would be 4 and seem to fit the page already held.
  const Case cases[] = {
      {"one file of 4 GiB - 4095", 16, 0xFFFFF001},
      {"a sum past 4 GiB", 16, 0xFFFFFFF8},
      {"a sum that would wrap to 4", 16, 0xFFFFFFF4},
  };
  for (const Case &c : cases) {
    firmware.console.clear();
    address = size = UNTOUCHED;
    volume.add_file(u"a", pattern(16, 1)).reported_size = c.first;
    // No bytes stand behind the reported size, so the refusal has to rest on the size alone.
    volume.add_file(u"huge", {}).reported_size = c.second;
    EXPECT_EQ(load(u"dtb=a dtb=huge"), EFI_OUT_OF_RESOURCES) << c.label;
    EXPECT_EQ(firmware.console.text(), "EFI stub: ERROR: Failed to allocate memory for files\r\n")
        << c.label;
    EXPECT_THAT(live_pages(), IsEmpty()) << c.label;
    EXPECT_EQ(address, UNTOUCHED) << c.label;
  }
  // One allocation for each of the three cases, counted over the whole loop.
  EXPECT_EQ(firmware.calls.count("AllocatePages"), 3u) << "only the first file's pages were asked for";
}

}  // namespace
