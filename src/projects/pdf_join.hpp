#pragma once
// Joins PDF documents that cairo wrote into one, so that the parts of a long report can be rendered
// apart (on several threads) and served as one document.
#include <string>
#include <string_view>
#include <vector>

namespace cvm {

// One document with the pages of `documents` in their order. Every object a part's pages use (fonts,
// pictures, links) is copied with its number moved past the earlier parts', so each part keeps its
// own fonts; the catalog is new, with one page tree over the parts' page trees and one name tree of
// every part's named destinations. A link that names a destination of another part (older cairo
// writes a link to a destination its own document lacks as "/Dest (name)"; see also
// linkToJoinedDestination) thereby reaches it. The document information is the first part's.
//
// It reads what cairo and qpdf write for whole documents: one cross-reference section, a table or a
// stream (FlateDecode, with or without a PNG predictor), objects in the file or in object streams, a
// catalog of a page tree and named destinations (a part's structure tree, page labels, metadata and
// page mode are left out). Anything
// else, or a destination named in two parts, throws std::runtime_error.
std::string joinPdfDocuments(const std::vector<std::string>& documents);

// The URI of a link to a named destination that another part of the joined document may hold.
// cairo 1.17 and later refuse to finish a document with a link to a destination it lacks, so such a
// link is written as a URI action; the join turns each into a go-to action to that named
// destination. The name is carried in hexadecimal, so the URI is plain ASCII whatever it holds.
std::string linkToJoinedDestination(std::string_view name);

}  // namespace cvm
