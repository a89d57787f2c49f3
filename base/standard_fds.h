// The standard descriptors of a program started by someone else.
#pragma once

namespace base {

// Opens /dev/null, for reading, on each of descriptors 0-2 that the starter
// left closed. Otherwise the next file the program opens (its log) takes that
// number, and what is meant for standard output or error lands in it, or a
// child handed that file as its output loses it when the number is replaced.
// Reading only: a write to a closed standard output still fails.
void HoldStandardDescriptors();

}  // namespace base
