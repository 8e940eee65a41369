#pragma once

// A cursor over a read-only byte span, shared by the DDS, NIF and BSA readers.
// Every read checks what is left and throws ParseError naming the offset, so a
// truncated or damaged file can never make a reader step past the end of its buffer.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qrvl {

// Damaged or unsupported input. what() is a message fit for the user; offset() is the
// byte position at which the reader noticed the problem.
class ParseError : public std::runtime_error {
public:
    ParseError(const std::string& message, std::size_t offset)
        : std::runtime_error(message + " (at byte " + std::to_string(offset) + ")"), m_offset(offset)
    {
    }
    std::size_t offset() const noexcept { return m_offset; }

private:
    std::size_t m_offset;
};

class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> data, std::endian order = std::endian::little)
        : m_data(data), m_order(order)
    {
    }

    std::size_t offset() const noexcept { return m_pos; }
    std::size_t size() const noexcept { return m_data.size(); }
    std::size_t remaining() const noexcept { return m_data.size() - m_pos; }
    bool atEnd() const noexcept { return m_pos == m_data.size(); }
    std::endian order() const noexcept { return m_order; }
    void setOrder(std::endian order) noexcept { m_order = order; }

    void seek(std::size_t pos)
    {
        if (pos > m_data.size())
            fail("offset past the end of the data", pos);
        m_pos = pos;
    }

    void skip(std::size_t n) { (void)take(n); }

    // Throws unless n bytes are left; the check a loop makes once before reading
    // n bytes with the unchecked reads of a span it took.
    void require(std::size_t n) const
    {
        if (n > remaining())
            fail("truncated data", m_pos);
    }

    // Throws unless count elements of elementSize bytes each can still be read: the
    // check to make before allocating for a count read from the file.
    void requireElements(std::uint64_t count, std::size_t elementSize) const
    {
        if (elementSize != 0 && count > remaining() / elementSize)
            fail("count larger than the data left", m_pos);
    }

    std::span<const std::uint8_t> take(std::size_t n)
    {
        require(n);
        auto out = m_data.subspan(m_pos, n);
        m_pos += n;
        return out;
    }

    std::uint8_t u8() { return take(1)[0]; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(read(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(read(4)); }
    std::uint64_t u64() { return read(8); }
    std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    float f32() { return std::bit_cast<float>(u32()); }

    std::string_view chars(std::size_t n)
    {
        auto s = take(n);
        return {reinterpret_cast<const char*>(s.data()), s.size()};
    }

    // A NUL-terminated string; the NUL is consumed and not returned.
    std::string_view zstring()
    {
        const auto rest = m_data.subspan(m_pos);
        const void* nul = std::memchr(rest.data(), 0, rest.size());
        if (!nul)
            fail("unterminated string", m_pos);
        const auto len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - rest.data());
        auto s = chars(len);
        m_pos += 1;
        return s;
    }

    [[noreturn]] static void fail(const std::string& message, std::size_t offset)
    {
        throw ParseError(message, offset);
    }
    [[noreturn]] void fail(const std::string& message) const { fail(message, m_pos); }

private:
    std::uint64_t read(std::size_t n)
    {
        auto s = take(n);
        std::uint64_t v = 0;
        if (m_order == std::endian::little) {
            for (std::size_t i = n; i-- > 0;)
                v = (v << 8) | s[i];
        } else {
            for (std::size_t i = 0; i < n; ++i)
                v = (v << 8) | s[i];
        }
        return v;
    }

    std::span<const std::uint8_t> m_data;
    std::size_t m_pos = 0;
    std::endian m_order;
};

// Little-endian appends for writers, the counterpart of ByteReader.
inline void putU8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
inline void putU16(std::string& out, std::uint16_t v)
{
    for (int i = 0; i < 2; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void putU32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void putU64(std::string& out, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void putF32(std::string& out, float v) { putU32(out, std::bit_cast<std::uint32_t>(v)); }

} // namespace qrvl
