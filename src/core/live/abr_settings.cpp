#include "core/live/abr_settings.h"

#include <ostream>

void AbrSettings::Assign(const AbrSettings&) {}

void AbrSettings::WriteJson(std::ostream& out) const { out << "\"abr\":[]"; }
