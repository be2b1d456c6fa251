// The server's stored copy of the platform-dependent attributes, turned
// into this client's current form (version 6): older versions of the part
// are translated, parts of other platforms' records (attribute types 13 and
// 14) are built from their dates and attribute byte.  Every copy is bounded
// by the length the server gave; what a short part lacks stays zero.
#pragma once
#include <cstdint>
#include "fioattr.h"

#define RC_FIO_BAD_ATTRIB_TYPE 922

// Versions 6 and 100 are taken as they are; 0 to 5 are translated and the
// record gets FIO_FLAG_OLD_FORMAT (so the next comparison asks at least for
// an update); any other version clears the part.  header: the object's
// header from the server (not needed here).
void transSrvAttribDep(const uint8_t* header, fioAttrib* attr, const uint8_t* dep, uint32_t depLen);
// A version-6 part into depOut (FIO_ATTRIB_DEP_SIZE bytes) from another
// platform's stored attributes (storedLen bytes): 0, or 922 for an
// attribute type other than 13 and 14 (the part then clear).
int buildSrvAttribDep(uint8_t* depOut, const uint8_t* stored, uint32_t storedLen, uint32_t sizeLo, uint32_t sizeHi,
                      int attribType, int headerVersion);
// Copies the 195 bytes; returns 195.
int copySrvAttribDep(uint8_t* dst, const uint8_t* src);
