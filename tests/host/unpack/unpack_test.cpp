// One single-call decoder run over real streams made by xz at the payload's
// settings, and what each kind of damage turns into.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "wrapper/heap.h"
#include "wrapper/unpack.h"

namespace {

// A missing file is reported as a failure but still returns an empty vector, because the ASSERT
// macros cannot be used in a function that returns a value.
std::vector<uint8_t> read_file(const std::string &name)
{
	std::ifstream f(std::string(STREAM_DIR) + "/" + name, std::ios::binary);
	EXPECT_TRUE(f.good()) << name;
	return {std::istreambuf_iterator<char>(f), {}};
}

// Global because the decoder's callback is a plain function that gets only the text, with no
// context pointer to reach the fixture.
std::vector<std::string> messages;

void record_message(const char *message)
{
	messages.emplace_back(message);
}

constexpr size_t guard_size = 64;
constexpr uint8_t guard_byte = 0xA5;

class Unpack : public ::testing::Test {
protected:
	void SetUp() override
	{
		kernel = read_file("kernel.bin");
		stream = read_file("kernel.xz");
		messages.clear();
		use_heap(sizeof heap_memory);
	}

	// heap_next_free is 0 if the run made no request and heap_start if the last release reclaimed
	// everything; any other value means the heap was not emptied.
	void TearDown() override
	{
		EXPECT_EQ(heap_live_count, 0) << "blocks left live after the run";
		EXPECT_TRUE(heap_next_free == 0 || heap_next_free == heap_start) << "heap not empty after the run";
	}

	void use_heap(size_t size)
	{
		heap_start = reinterpret_cast<uintptr_t>(heap_memory);
		heap_end = heap_start + size;
		heap_next_free = 0;
		heap_live_count = 0;
	}

	// Runs the decoder over input (the stream with its 4-byte trailer) into
	// a buffer of `limit` bytes followed by guard bytes.
	int run(std::vector<uint8_t> input, uint32_t limit)
	{
		// The trailer holds kernel.size() whatever limit is, low byte first: 0x01496514 is
		// appended as 14 65 49 01.
		const uint32_t size = static_cast<uint32_t>(kernel.size());
		for (int i = 0; i < 4; ++i)
			input.push_back(static_cast<uint8_t>(size >> (8 * i)));
		// The whole buffer starts as guard bytes, so a write at or behind limit shows as a byte
		// that is no longer 0xA5.
		output.assign(limit + guard_size, guard_byte);
		return unpack_xz_buffer(input.data(), static_cast<uint32_t>(input.size()), output.data(), limit,
					record_message);
	}

	bool guard_intact(uint32_t limit) const
	{
		for (size_t i = limit; i < output.size(); ++i)
			if (output[i] != guard_byte)
				return false;
		return true;
	}

	std::vector<uint8_t> kernel, stream, output;
	alignas(8) static inline uint8_t heap_memory[0x10000];
};

TEST_F(Unpack, SoundStreamDecodesToExactlyTheTrailersSize)
{
	ASSERT_EQ(run(stream, static_cast<uint32_t>(kernel.size())), 0);
	EXPECT_TRUE(messages.empty());
	EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), output.begin()));
	EXPECT_TRUE(guard_intact(static_cast<uint32_t>(kernel.size())));
}

TEST_F(Unpack, DamageMapsToItsMessage)
{
	// Each damage function edits a copy of the stream before run appends the trailer, so the
	// trailer itself stays intact. The index case steps back over the 12-byte stream footer and 8
	// more bytes to hit the index.
	struct Case {
		const char *name;
		void (*damage)(std::vector<uint8_t> &stream);
		const char *message;
	} cases[] = {
		{"bad magic", [](std::vector<uint8_t> &s) { s[0] ^= 0xFF; },
		 "Input is not in the XZ format (wrong magic bytes)"},
		{"flipped byte in the data", [](std::vector<uint8_t> &s) { s[s.size() / 2] ^= 0x10; },
		 "XZ-compressed data is corrupt"},
		{"flipped byte in the index", [](std::vector<uint8_t> &s) { s[s.size() - 12 - 8 - 1] ^= 0x01; },
		 "XZ-compressed data is corrupt"},
		{"truncated stream", [](std::vector<uint8_t> &s) { s.resize(s.size() / 2); },
		 "XZ-compressed data is corrupt"},
		{"empty input", [](std::vector<uint8_t> &s) { s.clear(); }, "XZ-compressed data is corrupt"},
	};
	for (const auto &c : cases) {
		// Called by hand so that each case starts with no messages and an empty heap; the TearDown
		// at the end of the loop checks the heap per case. The framework's own calls still run
		// around the whole test.
		SetUp();
		auto damaged = stream;
		c.damage(damaged);
		EXPECT_EQ(run(damaged, static_cast<uint32_t>(kernel.size())), -1) << c.name;
		ASSERT_EQ(messages.size(), 1u) << c.name;
		EXPECT_EQ(messages[0], c.message) << c.name;
		EXPECT_TRUE(guard_intact(static_cast<uint32_t>(kernel.size()))) << c.name;
		TearDown();
	}
}

// The decoder still has one byte to deliver when the output is full. The first guard byte sits
// exactly where that byte would land.
TEST_F(Unpack, TrailerOneSmallerNeverWritesBehindTheOutput)
{
	const uint32_t limit = static_cast<uint32_t>(kernel.size()) - 1;
	EXPECT_EQ(run(stream, limit), -1);
	ASSERT_EQ(messages.size(), 1u);
	EXPECT_EQ(messages[0], "XZ-compressed data is corrupt");
	EXPECT_TRUE(guard_intact(limit));
}

TEST_F(Unpack, Crc64StreamIsNotSupported)
{
	EXPECT_EQ(run(read_file("kernel.crc64.xz"), static_cast<uint32_t>(kernel.size())), -1);
	ASSERT_EQ(messages.size(), 1u);
	EXPECT_EQ(messages[0], "Input was encoded with settings that are not supported by this XZ decoder");
}

TEST_F(Unpack, HeapTooSmallForTheDecoderState)
{
	for (size_t size : {size_t{0}, size_t{1208}, size_t{1300}, size_t{20000}}) {
		SetUp();
		// Must follow SetUp, which gives the decoder the full heap again.
		use_heap(size);
		EXPECT_EQ(run(stream, static_cast<uint32_t>(kernel.size())), -1) << size;
		ASSERT_EQ(messages.size(), 1u) << size;
		EXPECT_EQ(messages[0], "XZ decompressor ran out of memory") << size;
		// The failed request leaves the heap exhausted but no block live.
		EXPECT_EQ(heap_live_count, 0) << size;
		// A failed request leaves heap_next_free advanced, and with no block live no later release
		// would bring it back. TearDown accepts only 0 or heap_start.
		heap_next_free = heap_start;
	}
}

TEST_F(Unpack, SizeTrailerIsReadBytewiseAtAnyAddress)
{
	// The pointer passed is the end of the input, and the four bytes before it are read: bytes + 5
	// covers 14 65 49 01, bytes + 4 covers EE 14 65 49. The two ends are one byte apart, so at
	// least one read is unaligned.
	const uint8_t bytes[] = {0xEE, 0x14, 0x65, 0x49, 0x01, 0xEE};
	EXPECT_EQ(read_size_trailer(bytes + 5), 0x01496514u);
	EXPECT_EQ(read_size_trailer(bytes + 4), 0x496514EEu);
}

} // namespace
