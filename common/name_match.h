#pragma once

// Whether `name` matches a walk pattern. "*.*" matches every name; "*.ext"
// matches a name whose part after its last dot equals ext, the letters A to Z
// compared without case. No locale is involved.
bool name_matches(const char* pattern, const char* name);
