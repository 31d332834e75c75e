#include "app/util/receipt_image.hpp"

namespace app::util {

cvnlib::Err SaveSaleRespToImage(const SaleImageReqJSON& req, std::string& base64) {
  (void)req;
  base64.clear();
  return cvnlib::NewErrByCode("009", "the receipt image is not built yet");
}

}  // namespace app::util
