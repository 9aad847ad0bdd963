// The namespace prefixes every DAV query and answer uses and the head of
// every multistatus answer.
#pragma once
#include <string>

// "xmlns:d=\"DAV:\" xmlns:cal=... xmlns:A=...": six declarations, one blank
// between them. The same prefixes serve as XPath selection namespaces.
const std::wstring& dav_namespaces();

// "<?xml ...?>\n<d:multistatus " + the namespaces + ">\n".
const std::string& multistatus_head();
