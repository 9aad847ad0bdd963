/*
 * Checks that the shared multistatus head starts with the XML declaration and the DAV: namespace,
 * declares each extra prefix, and ends with ">\n".
 */
#include "dav/dav_namespaces.h"

#include <gtest/gtest.h>

TEST(DavText, MultistatusHeadCarriesEveryPrefix) {
    const std::string& head = multistatus_head();
    EXPECT_EQ(
        head.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\" ",
                   0),
        0u);
    for (const char* p : {"xmlns:cal=", "xmlns:cs=", "xmlns:card=", "xmlns:Z=", "xmlns:A="})
        EXPECT_NE(head.find(p), std::string::npos) << p;
    EXPECT_EQ(head.substr(head.size() - 2), ">\n");
}
