// Conversion constants chosen by the renderer for the frames' colour space
// and range: row r holds the Y, Cb and Cr coefficients of output channel r.
cbuffer CSC_CONST_BUF : register(b1)
{
    // Row-major: the 16-byte registers 0 to 2 are the matrix rows.
    row_major float3x3 cscMatrix;
    float3 offsets;
};
