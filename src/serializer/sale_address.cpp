/*
 * Turns looked-up address records into the reply message and writes a dump line for each in the
 * same pass. The message takes just two fields of a record, so its ID, times, parent and level
 * appear only in the dump.
 */
#include "serializer/sale_address.h"

#include "model/record_dump.h"

namespace artshow::serializer {

std::string DumpSaleAddress(const model::SaleAddress& record) {
  // Every append extends the same `line` in place, so the order of these statements is the order
  // of the output.
  std::string line = "{ID:" + std::to_string(record.ID) + " CreatedAt:";
  model::AppendDumpTime(line, record.CreatedAt);
  line += " UpdatedAt:";
  model::AppendDumpTime(line, record.UpdatedAt);
  line += " DeletedAt:";
  model::AppendDumpTime(line, record.DeletedAt);
  line += " Address:";
  model::AppendDumpText(line, record.Address);
  line += " ParentName:";
  model::AppendDumpText(line, record.ParentName);
  line += " Level:" + std::to_string(record.Level) + " StoreID:";
  model::AppendDumpText(line, record.StoreID);
  line += '}';
  return line;
}

::ArtShow::SaleAddressRes BuildSaleAddressMessage(const std::vector<model::SaleAddress>& records, std::ostream& out) {
  ::ArtShow::SaleAddressRes res;
  // Reserve takes an int, hence the cast; with the room set aside, add_address() need not regrow
  // the list.
  res.mutable_address()->Reserve(static_cast<int>(records.size()));
  for (const model::SaleAddress& record : records) {
    ::ArtShow::SaleAddress* address = res.add_address();
    address->set_address(record.Address);
    address->set_storeid(record.StoreID);
    // One write per line, so that lines of concurrent calls do not interleave.
    out << (DumpSaleAddress(record) + '\n') << std::flush;
  }
  return res;
}

}  // namespace artshow::serializer
