// The products feed of the product service. For now only the object the application
// context owns.
#pragma once

class ProductsData {
 public:
  ProductsData() = default;
  virtual ~ProductsData() = default;
  ProductsData(const ProductsData&) = delete;
  ProductsData& operator=(const ProductsData&) = delete;
};
