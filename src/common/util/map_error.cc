/*
 * Collects errors by element index and turns the collection into one Error.
 */
#include "common/util/map_error.h"

#include <memory>

#include "platform/base/format.h"

namespace brinmor::common::util {

void MapError::Add(int index, brinmor::Error err) { Errors.insert_or_assign(index, std::move(err)); }

std::string MapError::Message() const { return Sprintf("%d errors", Errors.size()); }

brinmor::Error MapError::Error() const {
  // Copying *this keeps the returned error unaffected by later Add calls.
  return brinmor::Error::FromDetail(std::make_shared<const MapError>(*this));
}

MapError NewMapError() { return MapError(); }

}  // namespace brinmor::common::util
