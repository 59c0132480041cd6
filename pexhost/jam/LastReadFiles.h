// The bases whose last-read file (.jlr) this process has seen, by base path: the reading of
// a caller's mail notes what it finds, and a post then needs no look of its own for a .jlr
// it knows is there. Shared by every base and thread of the process; a forked child starts
// knowing none.
#pragma once

#include <string>

namespace pexhost::jam {

// The .jlr of the base at base_path (as BaseAppender and the mail reader are given it, without
// extension) was found there, or made, by this process. Only an absolute path is kept: a
// relative one would name another file after a change of working directory.
void note_last_read_present(const std::string &base_path);
// It was found missing: the next post looks again (and makes it).
void note_last_read_missing(const std::string &base_path);
// Whether this process found or made it and has not seen it missing since. The file may have
// been removed meanwhile by another tool: a post then leaves it missing, and the next post of
// another process (every node's next call) makes it again, as a post makes every missing
// .jlr. That costs a base without its .jlr for a while, which JAM tools refuse, and saves a
// look for the file on every post.
bool last_read_known_present(const std::string &base_path);

} // namespace pexhost::jam
