// The DLNA profiles of the MIME types the media server offers, and the
// fourth protocolInfo field (also the contentFeatures.dlna.org header).
#pragma once
#include <map>
#include <string>
#include <string_view>

namespace capture {
struct media_facts;
}

namespace media {

// MIME type -> "DLNA.ORG_PN=..." in byte order of the MIME type.
const std::map<std::string, std::wstring>& dlna_profiles();
// Fills the table (again: the same 17 rows). Called before anything reads it.
void fill_dlna_profiles();

// The DLNA profile a file read as `facts` fits, served as `mime_type`, or ""
// when it fits none that we can tell for sure: a player that trusts a
// profile expects exactly its codecs, picture size and channels.
std::string dlna_profile_of(std::string_view mime_type, const capture::media_facts& facts);
// The fourth protocolInfo field of a profile ("" gives "*").
std::string dlna_field(std::string_view profile);

} // namespace media
