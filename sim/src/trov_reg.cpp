/*
 * Turns the text of a register access into a command and a register value into its answer text.
 * The trimmed length decides the kind: 16 characters can only be a write, and one to eight digits
 * a select. Other text leaves the kind Invalid.
 */
#include "trov_reg.h"

namespace vardo::sim {

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The caller makes sure that from + n lies within s. out changes only when all n digits are valid.
bool parse_hex(const std::string& s, size_t from, size_t n, uint32_t& out)
{
    uint32_t v = 0;
    for (size_t i = from; i < from + n; i++) {
        int d = hex_digit(s[i]);
        if (d < 0)
            return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    out = v;
    return true;
}

}  // namespace

TrovCommand parse_trov_text(const std::string& text)
{
    std::string s = text;
    while (!s.empty() &&
           (s.back() == '\0' || s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    size_t start = 0;
    while (start < s.size() && (s[start] == ' ' || s[start] == '\t'))
        start++;
    s = s.substr(start);

    TrovCommand cmd;
    if (s.size() == 16) {
        if (parse_hex(s, 0, 8, cmd.address) && parse_hex(s, 8, 8, cmd.value))
            cmd.kind = TrovCommand::Write;
        return cmd;
    }
    size_t from = 0;
    // "0x4210" gives from = 2 and n = 4, so it selects 0x4210.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        from = 2;
    size_t n = s.size() - from;
    if (n >= 1 && n <= 8 && parse_hex(s, from, n, cmd.address))
        cmd.kind = TrovCommand::Select;
    return cmd;
}

std::string trov_read_text(uint32_t value)
{
    return std::to_string(value);
}

}  // namespace vardo::sim
