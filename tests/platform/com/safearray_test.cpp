// SAFEARRAY: bounds, element access, locking and what arrays own.
#include <gtest/gtest.h>

#include <string>

#include "oleauto.h"

namespace {

TEST(SafeArray, ByteVectorGivesItsBytesAndBounds) {
    SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 0, 16);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(SafeArrayGetDim(bytes), 1u);
    EXPECT_EQ(SafeArrayGetElemsize(bytes), 1u);
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetVartype(bytes, &vt), S_OK);
    EXPECT_EQ(vt, VT_UI1);
    LONG lower = -1;
    LONG upper = -1;
    EXPECT_EQ(SafeArrayGetLBound(bytes, 1, &lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(bytes, 1, &upper), S_OK);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 15);
    EXPECT_EQ(SafeArrayGetLBound(bytes, 2, &lower), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(bytes, 0, &upper), DISP_E_BADINDEX);

    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(bytes, &data), S_OK);
    for (int i = 0; i < 16; ++i) static_cast<BYTE*>(data)[i] = BYTE(i * 3);
    // A locked array cannot go away under the one who locked it.
    EXPECT_EQ(SafeArrayDestroy(bytes), DISP_E_ARRAYISLOCKED);
    ASSERT_EQ(SafeArrayUnaccessData(bytes), S_OK);
    EXPECT_EQ(SafeArrayUnaccessData(bytes), E_UNEXPECTED);

    LONG index = 5;
    BYTE value = 0;
    EXPECT_EQ(SafeArrayGetElement(bytes, &index, &value), S_OK);
    EXPECT_EQ(value, 15);
    value = 0xAB;
    EXPECT_EQ(SafeArrayPutElement(bytes, &index, &value), S_OK);
    EXPECT_EQ(static_cast<BYTE*>(bytes->pvData)[5], 0xAB);
    for (LONG bad : {-1, 16, 0x7FFFFFFF}) {
        index = bad;
        EXPECT_EQ(SafeArrayGetElement(bytes, &index, &value), DISP_E_BADINDEX);
        EXPECT_EQ(SafeArrayPutElement(bytes, &index, &value), DISP_E_BADINDEX);
    }
    EXPECT_EQ(SafeArrayDestroy(bytes), S_OK);
}

TEST(SafeArray, LowerBoundsShiftTheValidIndices) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 5, 3);
    ASSERT_NE(array, nullptr);
    LONG value = 0;
    for (LONG index : {5, 6, 7}) EXPECT_EQ(SafeArrayGetElement(array, &index, &value), S_OK);
    for (LONG index : {4, 8}) EXPECT_EQ(SafeArrayGetElement(array, &index, &value), DISP_E_BADINDEX);
    SafeArrayDestroy(array);
}

TEST(SafeArray, FirstDimensionVariesFastest) {
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 1}};
    SAFEARRAY* grid = SafeArrayCreate(VT_I4, 2, bounds);
    ASSERT_NE(grid, nullptr);
    LONG upper = 0;
    EXPECT_EQ(SafeArrayGetUBound(grid, 2, &upper), S_OK);
    EXPECT_EQ(upper, 3);
    for (LONG i = 0; i < 2; ++i) {
        for (LONG j = 1; j <= 3; ++j) {
            LONG indices[2] = {i, j};
            LONG value = 10 * i + j;
            ASSERT_EQ(SafeArrayPutElement(grid, indices, &value), S_OK);
        }
    }
    auto* data = static_cast<LONG*>(grid->pvData);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[1], 11);
    EXPECT_EQ(data[2], 2);
    EXPECT_EQ(data[5], 13);
    SafeArrayDestroy(grid);
}

TEST(SafeArray, StringAndVariantElementsAreCopies) {
    SAFEARRAY* strings = SafeArrayCreateVector(VT_BSTR, 0, 2);
    ASSERT_NE(strings, nullptr);
    BSTR mine = SysAllocString(u"first");
    LONG index = 0;
    ASSERT_EQ(SafeArrayPutElement(strings, &index, mine), S_OK);
    SysFreeString(mine);
    BSTR got = nullptr;
    ASSERT_EQ(SafeArrayGetElement(strings, &index, &got), S_OK);
    EXPECT_EQ(std::u16string(got), u"first");
    SysFreeString(got);

    SAFEARRAY* variants = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    ASSERT_NE(variants, nullptr);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_BSTR;
    v.parray = strings;
    ASSERT_EQ(SafeArrayPutElement(variants, &index, &v), S_OK);
    VariantClear(&v);

    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(variants, &copy), S_OK);
    SafeArrayDestroy(variants);
    VARIANT element;
    ASSERT_EQ(SafeArrayGetElement(copy, &index, &element), S_OK);
    ASSERT_EQ(element.vt, VT_ARRAY | VT_BSTR);
    ASSERT_EQ(SafeArrayGetElement(element.parray, &index, &got), S_OK);
    EXPECT_EQ(std::u16string(got), u"first");
    SysFreeString(got);
    VariantClear(&element);
    SafeArrayDestroy(copy);
}

TEST(SafeArray, RefusesWhatItCannotHold) {
    EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VT_NULL, 0, 1), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VT_UI1, 0, 0xFFFFFFFFu), nullptr);
    SAFEARRAYBOUND huge[2] = {{0x10000, 0}, {0x10000, 0}};
    EXPECT_EQ(SafeArrayCreate(VT_R8, 2, huge), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_I4, 0, huge), nullptr);
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
    EXPECT_EQ(SafeArrayGetDim(nullptr), 0u);

    SAFEARRAY* empty = SafeArrayCreateVector(VT_UI1, 0, 0);
    ASSERT_NE(empty, nullptr);
    LONG upper = 0;
    EXPECT_EQ(SafeArrayGetUBound(empty, 1, &upper), S_OK);
    EXPECT_EQ(upper, -1);
    SafeArrayDestroy(empty);
}

}  // namespace
