// Writes the Parquet files of the parquet tests (run once; the outputs are
// committed), with DuckDB (@duckdb/node-api) and nodejs-polars at pinned
// versions, and a truth file per file from DuckDB's parquet_metadata and
// parquet_schema.
//
//   tests/data/parquet/make.sh [DIR [ROWS]]   (installs the writers, then runs this)
//
// Columns: a required BIGINT of multiples of 1000, a required INTEGER, an
// optional INTEGER with nulls, DOUBLE prices with two decimals, a FLOAT,
// low-cardinality strings, distinct strings, and an optional list of
// optional ints. Every codec each writer offers; DuckDB's page versions 1
// and 2.
const path = require("path");
const fs = require("fs");

const prefix = process.argv[2];
const out = process.argv[3];
const need = (name) => require(path.join(prefix, "node_modules", name));
const duckdb = need("@duckdb/node-api");
const pl = need("nodejs-polars");

// 1500 rows for the committed fixtures; more for a benchmark corpus.
const ROWS = Number(process.argv[4] || 1500);

function rows() {
  // A fixed LCG so that both writers get the same values.
  let x = 12345n;
  const next = () => {
    x = (x * 6364136223846793005n + 1442695040888963407n) & 0xffffffffffffffffn;
    return Number(x >> 33n);
  };
  const words = ["red", "green", "blue", "amber", "violet"];
  const r = { big: [], small: [], maybe: [], price: [], ratio: [], color: [], label: [], list: [] };
  for (let i = 0; i < ROWS; i++) {
    r.big.push(BigInt(1700000000 + i * 3 + (next() % 5)) * 1000n);
    r.small.push(i % 97);
    r.maybe.push(next() % 4 === 0 ? null : next() % 100000);
    r.price.push((1000 + (next() % 90000)) / 100);
    r.ratio.push(Math.fround((next() % 1000) / 7));
    r.color.push(words[next() % 3 === 0 ? next() % 5 : i % 2]);
    r.label.push(`item-${next() % 1000000}`);
    const k = next() % 4;
    r.list.push(k === 0 ? null : Array.from({ length: k - 1 }, () => (next() % 5 === 0 ? null : next() % 50)));
  }
  return r;
}

async function truth(conn, file) {
  const meta = await conn.runAndReadAll(
    `SELECT row_group_id, column_id, path_in_schema, num_values, compression, encodings,
            coalesce(dictionary_page_offset, 0), data_page_offset, total_compressed_size, total_uncompressed_size, type
     FROM parquet_metadata('${file}') ORDER BY row_group_id, column_id`);
  const schema = await conn.runAndReadAll(
    `SELECT name, coalesce(type, ''), coalesce(repetition_type, ''), coalesce(num_children, 0) FROM parquet_schema('${file}')`);
  const lines = [];
  for (const r of schema.getRows()) lines.push(["schema", ...r].join("\t"));
  for (const r of meta.getRows()) lines.push(["chunk", ...r].join("\t"));
  fs.writeFileSync(file.replace(/\.parquet$/, ".truth"), lines.join("\n") + "\n");
}

async function main() {
  const r = rows();
  const instance = await duckdb.DuckDBInstance.create(":memory:");
  const conn = await instance.connect();
  // The rows as a DuckDB table, through a CSV-free path: one INSERT of literals.
  const lit = (v) => (v === null ? "NULL" : typeof v === "string" ? `'${v}'` : `${v}`);
  const values = [];
  for (let i = 0; i < ROWS; i++) {
    const list = r.list[i] === null ? "NULL" : `[${r.list[i].map(lit).join(",")}]::INTEGER[]`;
    values.push(`(${r.big[i]},${r.small[i]},${lit(r.maybe[i])},${r.price[i]},${r.ratio[i]},` +
                `'${r.color[i]}','${r.label[i]}',${list})`);
  }
  await conn.run(`CREATE TABLE t (big BIGINT NOT NULL, small INTEGER NOT NULL, maybe INTEGER, price DOUBLE,
                  ratio FLOAT, color VARCHAR, label VARCHAR, list INTEGER[])`);
  await conn.run(`INSERT INTO t VALUES ${values.join(",")}`);

  const written = [];
  for (const codec of ["uncompressed", "snappy", "gzip", "zstd", "brotli", "lz4", "lz4_raw"]) {
    for (const version of ["V1", "V2"]) {
      const file = path.join(out, `duckdb_${codec}_${version.toLowerCase()}.parquet`);
      await conn.run(`COPY t TO '${file}' (FORMAT parquet, COMPRESSION ${codec}, PARQUET_VERSION ${version},
                      ROW_GROUP_SIZE 2048)`);
      written.push(file);
    }
  }

  const df = pl.DataFrame({
    big: pl.Series("big", r.big.map(Number), pl.Int64),
    small: pl.Series("small", r.small, pl.Int32),
    maybe: pl.Series("maybe", r.maybe, pl.Int32),
    price: pl.Series("price", r.price, pl.Float64),
    ratio: pl.Series("ratio", r.ratio, pl.Float32),
    color: pl.Series("color", r.color, pl.Utf8),
    label: pl.Series("label", r.label, pl.Utf8),
    list: pl.Series("list", r.list, pl.List(pl.Int32)),
  });
  // "lzo" is offered too, but nodejs-polars 0.25.2 writes it uncompressed.
  for (const codec of ["uncompressed", "snappy", "gzip", "brotli", "lz4", "zstd"]) {
    const file = path.join(out, `polars_${codec}.parquet`);
    try {
      df.writeParquet(file, { compression: codec });
      written.push(file);
    } catch (e) {
      console.log(`polars: ${codec} not written: ${e.message.split("\n")[0]}`);
    }
  }
  for (const file of written) await truth(conn, file);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
