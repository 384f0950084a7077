#pragma once

// ASCII letters, as the file formats and name patterns define them: no
// locale is involved, and bytes outside A to Z are never changed.

// c with the letters A to Z made a to z.
inline constexpr char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
