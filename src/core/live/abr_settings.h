#pragma once
// The ABR groups of the "RtmpSettings" section. For now no group is kept:
// reading accepts the "abr" list without storing it, and the writer writes
// an empty list.
#include <iosfwd>

class AbrSettings {
 public:
  // Takes other's groups (the registry's own settings keep their links).
  void Assign(const AbrSettings& other);
  // Writes the member "abr" and its array.
  void WriteJson(std::ostream& out) const;
};
